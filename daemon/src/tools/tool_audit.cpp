#include "daemon/src/tools/tool_audit.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "base/src/fs.hpp"
#include "core/src/records/journal.hpp"
#include "daemon/src/audit/chain.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/short_write.hpp"
#include "daemon/src/tools/service.hpp"

namespace korvend::daemon {

namespace {

constexpr char kToolCallStream[] = "tool_call";

// Takes every queued record and appends their journal lines in one write;
// returns their chain payloads, in queue order.
std::vector<nlohmann::json> take_and_journal(ToolAuditQueue& queue,
                                             const std::filesystem::path& journal) {
  std::vector<records::ToolAuditRecord> batch;
  {
    std::lock_guard lock(queue.mu);
    batch.swap(queue.pending);
  }
  std::vector<nlohmann::json> payloads;
  if (batch.empty()) return payloads;
  std::string lines;
  payloads.reserve(batch.size());
  for (const records::ToolAuditRecord& record : batch) {
    lines += records::journal_line(record);
    payloads.push_back(records::tool_audit_record_to_json(record));
  }
  if (Status written = fs::append_line(journal, lines); !written) {
    for (const records::ToolAuditRecord& record : batch) {
      std::string line =
          fmt::format("korvend audit write failed for {}:{}: {}\n", record.connector_id,
                      record.tool_name, written.error().message());
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  return payloads;
}

// Appends the payloads' chain rows one by one, each failure logged.
template <class StoreHandle>
void chain_apart(std::span<const nlohmann::json> payloads, StoreHandle& store) {
  for (const nlohmann::json& payload : payloads) {
    append_audit_chain_or_log(store, kToolCallStream, payload);
  }
}

// Writes every queued record: the journal lines in one append, the chain
// rows in one transaction, through the store handle or on the open store the
// caller holds.
template <class StoreHandle>
void write_queued_records(ToolAuditQueue& queue, const std::filesystem::path& journal,
                          StoreHandle& store) {
  std::vector<nlohmann::json> payloads = take_and_journal(queue, journal);
  if (payloads.empty()) return;  // an earlier job wrote this caller's record
  if (!append_audit_chain_batch(store, kToolCallStream, payloads)) {
    // One row the store refuses must not cost the others theirs; a row that
    // fails on its own too is logged.
    chain_apart(payloads, store);
  }
}

// Writes what is queued, unless a step commit took it first. Holds its own
// copy of the state: it is spawned, and outlives the call that queued.
boost::asio::awaitable<void> write_queued_after_step(AppState state) {
  {
    ToolAuditQueue& queue = *state.tool_audit;
    std::lock_guard lock(queue.mu);
    if (queue.pending.empty()) co_return;
  }
  co_await write_queued_tool_audits(state);
}

}  // namespace

records::ToolAuditRecord build_tool_audit_record(const ToolCallRequest& request,
                                                 std::string_view source, std::string_view decision,
                                                 std::optional<std::string> deny_reason,
                                                 const Result<ToolCallResult>& outcome) {
  records::ToolAuditRecord record;
  record.timestamp_ms = now_ms();
  record.session_id = request.session_id;
  record.connector_id = request.connector_id;
  record.tool_name = request.tool_name;
  record.source = source;
  record.decision = decision;
  record.deny_reason = std::move(deny_reason);
  record.result_status =
      tool_result_status_str(outcome ? outcome->status : records::ToolResultStatus::kError);
  record.args_digest = json_digest(request.args);
  record.result_digest =
      json_digest(outcome ? outcome->result : nlohmann::json(outcome.error().message()));
  return record;
}

boost::asio::awaitable<void> write_queued_tool_audits(const AppState& state) {
  // Always under the connection lock, even when the queue looks empty: a
  // holder that took this caller's record (another write, or a run's step)
  // has committed it once the lock is free.
  ToolAuditQueue& queue = *state.tool_audit;
  const std::filesystem::path& journal = state.config->tool_audit_path;
  // The journal append writes to the page cache without syncing the disk,
  // like the chain's commit, so both may run on the calling thread when the
  // store is free (run_short_write).
  // Without a store the journal still gets its lines, and each chain row
  // that cannot be written is logged.
  const store::Store& store = state.store;
  auto drain = [&queue, &journal](store::OpenStore& open) {
    write_queued_records(queue, journal, open);
  };
  auto unopened = [&queue, &journal, &store] { write_queued_records(queue, journal, store); };
  co_await store::run_short_write_or(store, std::move(drain), std::move(unopened));
}

boost::asio::awaitable<void> write_tool_audit_record(const AppState& state,
                                                     records::ToolAuditRecord record,
                                                     ToolAuditWrite when) {
  ToolAuditQueue& queue = *state.tool_audit;
  {
    std::lock_guard lock(queue.mu);
    queue.pending.push_back(std::move(record));
  }
  if (when == ToolAuditWrite::kWithStep) {
    // Runs when this thread next waits: after the run's step commit, which
    // normally has taken the record by then.
    spawn_here(write_queued_after_step(state), "tool audit write");
    co_return;
  }
  co_await write_queued_tool_audits(state);
}

std::vector<nlohmann::json> take_tool_audits_for_step(const AppState& state) {
  return take_and_journal(*state.tool_audit, state.config->tool_audit_path);
}

Status append_tool_audit_chain(store::OpenStore& open, std::span<const nlohmann::json> payloads) {
  if (payloads.empty()) return {};
  Result<std::vector<AuditChainEntry>> appended =
      append_audit_chain_batch(open, kToolCallStream, payloads);
  if (!appended) return fail(appended.error());
  return {};
}

void append_tool_audit_chain_apart(const store::Store& store,
                                   std::span<const nlohmann::json> payloads) {
  chain_apart(payloads, store);
}

}  // namespace korvend::daemon
