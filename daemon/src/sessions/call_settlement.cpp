/*
 * Gives each call that a session still has out one audit record, and later takes the queued ones
 * from the client hosts. settle_calls first holds the session's queue, then sorts the calls by
 * whether a host had taken them, and lets SettlementAudits look for lines an earlier try
 * journaled. The settlement it returns carries the records to the commit, where store() writes
 * them, and then to withdraw_settled_calls, which must run after that commit because it empties
 * the queue and lifts the hold.
 */
#include "daemon/src/sessions/call_settlement.hpp"

#include <algorithm>
#include <iterator>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "base/src/log.hpp"
#include "daemon/src/sessions/run_persistence.hpp"
#include "daemon/src/sessions/turn_ports.hpp"
#include "daemon/src/store/pending.hpp"
#include "daemon/src/tools/executor.hpp"

namespace korvend::daemon {

namespace {

// The same record but for its time.
bool same_but_time(const records::ToolAuditRecord& made, records::ToolAuditRecord journaled) {
  // The journaled record is a copy, so its time can be overwritten and plain equality then covers
  // the other fields.
  journaled.timestamp_ms = made.timestamp_ms;
  return journaled == made;
}

}  // namespace

void SettlementAudits::add(records::ToolAuditRecord record, std::int64_t not_before_ms) {
  records_.push_back({std::move(record), not_before_ms});
}

void SettlementAudits::match_journal() {
  if (records_.empty()) return;
  // The earliest bound lets one read of the journal serve all records. With bounds 500 and 300 it
  // reads from 300, and the check below still keeps a line stamped 400 from matching the first.
  std::int64_t since = records_.front().not_before_ms;
  for (const ToStore& one : records_) since = std::min(since, one.not_before_ms);
  Result<std::vector<records::ToolAuditRecord>> journal =
      journal_records_since(state_.config->tool_audit_path, since);
  // The records stay in records_ here, so store() will journal them as new.
  if (!journal || journal->empty()) return;
  std::vector<ToStore> left;
  for (ToStore& one : records_) {
    // Each line serves one call.
    auto line = std::find_if(journal->begin(), journal->end(), [&one](const auto& journaled) {
      return journaled.timestamp_ms >= one.not_before_ms && same_but_time(one.record, journaled);
    });
    if (line == journal->end()) {
      left.push_back(std::move(one));
      continue;
    }
    // The payload comes from the journaled line with its own time, so the chain row agrees with
    // that line and not with the record built now.
    matched_.push_back(records::tool_audit_record_to_json(*line));
    journal->erase(line);
  }
  // From here on empty() speaks only of unmatched records and may be true while matched_ holds
  // payloads. settle_calls therefore asks it before matching.
  records_ = std::move(left);
}

Status SettlementAudits::store(store::OpenStore& open) {
  // written_ outlives a rolled-back transaction, as the journal lines do. Once it is set, even to
  // an empty list, a further try skips the journal and reuses the payloads.
  if (!written_) {
    // Under the store's connection lock, as a run's step journals its
    // records: journal lines and chain rows keep one order.
    RunToolAudits fresh(state_);
    for (ToStore& one : records_) fresh.add(std::move(one.record));
    records_.clear();
    JournaledAudits journaled = fresh.take_and_journal();
    journaled_ = std::move(journaled.journaled);
    written_ = std::move(journaled.payloads);
  }
  // Built anew at each try, because a rollback removes the chain rows of matched and fresh lines
  // alike. Matched lines were in the journal first, so their rows go first.
  std::vector<nlohmann::json> payloads = matched_;
  payloads.insert(payloads.end(), written_->begin(), written_->end());
  return append_tool_audit_chain(open, payloads);
}

tools::ToolCallRequest host_call_request(const HostToolCallLease& lease) {
  tools::ToolCallRequest request;
  request.connector_id = lease.connector_id;
  request.tool_name = lease.tool_name;
  request.tool_call_id = lease.tool_call_id;
  request.session_id = lease.session_id;
  request.args = lease.args;
  request.decision = lease.decision;
  request.execution_class = records::ToolOwnershipClass::kFrontendLocal;
  request.execution_policy = lease.execution_policy;
  return request;
}

records::ToolAuditRecord withdrawn_call_record(const tools::ToolCallRequest& request,
                                               const std::string& why, std::string_view source) {
  // The decision below is "deny", but the result status is an error: the call was permitted to
  // queue and then failed for want of a host.
  Result<tools::ToolCallResult> outcome = tools::ToolCallResult{{{"ok", false},
                                                                 {"error", kHostCallWithdrawn},
                                                                 {"reason", why},
                                                                 {"tool_name", request.tool_name}},
                                                                records::ToolResultStatus::kError};
  return build_tool_audit_record(request, source, "deny",
                                 std::string(kHostCallWithdrawn) + ": " + why, outcome);
}

boost::asio::awaitable<CallSettlement> settle_calls(const AppState& state,
                                                    const std::string& session_id,
                                                    std::vector<CallToSettle> calls,
                                                    std::string why, MayHaveRunAnswer answer,
                                                    std::vector<RecordToSettle> own) {
  CallSettlement settlement;
  settlement.why = std::move(why);
  // The hold has to come before the calls are sorted. Otherwise a host could take a call just
  // after it was recorded as one that never ran.
  HeldHostCalls held = co_await state.hosts->hold_session(session_id);
  settlement.hold = std::move(held.hold);
  auto audits = std::make_shared<SettlementAudits>(state);
  for (const HostToolCallLease& lease : held.leases) {
    // A call queued twice under one id is one call.
    if (!settlement.held.insert(lease.tool_call_id).second) continue;
    tools::ToolCallRequest request = host_call_request(lease);
    if (lease.taken) {
      audits->add(
          build_answered_call_record(request, kSourceChat, records::ToolResultStatus::kError,
                                     answer(lease.tool_call_id)),
          lease.requested_at_ms);
    } else {
      settlement.never_ran.insert(lease.tool_call_id);
      audits->add(withdrawn_call_record(request, settlement.why), lease.requested_at_ms);
    }
  }
  // The others never reached a host's queue, or left it with a host's
  // answer that nobody waited for: their outcome is unknown.
  std::set<std::string> audited = settlement.held;
  for (const CallToSettle& call : calls) {
    // The set starts with the held ids, so a queued call keeps the record made from its lease. An
    // id found in the queue, in `calls` and in `own` gets that one record; without the queue, the
    // one from `calls` wins.
    if (!audited.insert(call.request.tool_call_id).second) continue;
    audits->add(
        build_answered_call_record(call.request, kSourceChat, records::ToolResultStatus::kError,
                                   answer(call.request.tool_call_id)),
        call.left_at_ms);
  }
  for (RecordToSettle& one : own) {
    if (!audited.insert(one.tool_call_id).second) continue;
    audits->add(std::move(one.record), one.left_at_ms);
  }
  if (!audits->empty()) {
    auto match = [&audits] { audits->match_journal(); };
    // Reading the journal blocks, so it leaves the coroutine's thread. The captured reference
    // stays valid because this coroutine waits for the result.
    co_await run_blocking(std::move(match));
    settlement.audits = std::move(audits);
  }
  co_return settlement;
}

boost::asio::awaitable<void> withdraw_settled_calls(const AppState& state,
                                                    const std::string& session_id,
                                                    CallSettlement& settlement) {
  std::function<bool(const std::string&)> this_one = [&session_id](const std::string& id) {
    return id == session_id;
  };
  std::vector<HostToolCallLease> withdrawn =
      co_await state.hosts->withdraw_sessions(std::move(this_one));
  // Lifted only once the queue is emptied, so no host is handed a call that has just been settled.
  settlement.hold.lift();
  // A call queued while the calls were held was never announced: no host
  // had it.
  for (const HostToolCallLease& lease : withdrawn) {
    // Held calls got their records in the commit. Another one here would give the call two.
    if (settlement.held.contains(lease.tool_call_id)) continue;
    tools::ToolCallRequest request = host_call_request(lease);
    records::ToolAuditRecord record =
        lease.taken
            ? build_answered_call_record(request, kSourceChat, records::ToolResultStatus::kError,
                                         settlement.why + ": " + store::kMayHaveRunText)
            : withdrawn_call_record(request, settlement.why);
    // The act's commit is over, so this record is written on its own. A failure is only logged,
    // since the call is already out of the queue.
    Status audited = co_await write_tool_audit_record(state, std::move(record));
    warn_if_write_failed(audited, "auditing a withdrawn client host call", session_id);
  }
}

}  // namespace korvend::daemon
