/*
 * Settles tool calls whose outcome is left open when a session's run ends, and words their
 * answers. TrackedToolInvoker notes an allowed call in the store before making it and lists it in
 * CallsOut until it returns. An ending starts from the stored notes or from a run's own list; both
 * lead to settle_calls, which holds the host queues and builds one record per call id. The
 * functions returned by answer_settled_calls and answer_calls_out write the history, and
 * withdraw_settled_calls follows the commit. settle_noted_calls works from notes alone and looks
 * in the audit chain first.
 */
#include "daemon/src/sessions/calls/call_settlement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/log.hpp"
#include "core/src/chat/run_record.hpp"
#include "core/src/records/journal.hpp"
#include "daemon/src/audit/chain.hpp"
#include "daemon/src/sessions/queue/session_doors.hpp"
#include "daemon/src/store/sessions.hpp"
#include "daemon/src/store/short_write.hpp"
#include "daemon/src/tools/executor.hpp"
#include "daemon/src/tools/kill_switch.hpp"

namespace korvend::daemon {

namespace {

constexpr char kCallNotesLogTarget[] = "korvend_daemon::sessions::run";

}  // namespace

std::string may_have_run_answer(std::string_view cause) {
  return fmt::format("{}: {}", cause, kMayHaveRunText);
}

std::string withdrawn_answer(std::string_view why) {
  return fmt::format("{}: {}", kHostCallWithdrawn, why);
}

// The inner format puts the status into kNotStoredText and the outer one sets the cause before it.
// The cause is passed as an argument, so braces in it are not read as placeholders.
std::string not_stored_answer(std::string_view cause, std::string_view result_status) {
  return fmt::format("{}: {}", cause, fmt::format(kNotStoredText, result_status));
}

std::string resume_interrupted(std::string_view why) {
  return fmt::format("resume interrupted: {}", why);
}

// The prefixes nest: for the reason "session deleted" the answer reads "resume interrupted:
// session deleted: " followed by kMayHaveRunText.
std::string interrupted_after_hand_off(std::string_view why) {
  return resume_interrupted(may_have_run_answer(why));
}

// Here the withdrawal mark comes before the reason, so the answer reads "resume interrupted: ",
// kHostCallWithdrawn, and then the reason.
std::string interrupted_withdrawn(std::string_view why) {
  return resume_interrupted(withdrawn_answer(why));
}

std::string interrupted_by_kill_switch() {
  return resume_interrupted(kill_switch_engaged_text(std::nullopt));
}

std::string crashed_mid_resume_answer() { return may_have_run_answer("daemon stopped mid-resume"); }

// Picks the answer by how far the resume had got. kBeforeHandOff leaves the switch for the plain
// text at the end, which claims nothing about the call having run. kKillSwitch ignores `why`, as
// the kill switch brings its own text. With no default label, a compiler can warn when a new value
// is not handled.
std::string resume_cut_answer(ResumeCut cut, std::string_view why) {
  switch (cut) {
    case ResumeCut::kBeforeHandOff:
      break;
    case ResumeCut::kKillSwitch:
      return interrupted_by_kill_switch();
    case ResumeCut::kAfterHandOff:
      return interrupted_after_hand_off(why);
    case ResumeCut::kWithdrawn:
      return interrupted_withdrawn(why);
  }
  return resume_interrupted(why);
}

// The denied status states that the call did not run. The request's own decision is not changed,
// so an approved call is recorded as allowed and yet not run.
records::ToolAuditRecord not_run_record(const tools::ToolCallRequest& approved,
                                        const std::string& answer) {
  return build_answered_call_record(approved, kSourceChat, records::ToolResultStatus::kDenied,
                                    answer);
}

Status answer_held_call(store::Connection& conn, const store::PendingAction& action,
                        std::string_view text) {
  return store::write_orphan_tool_result(conn, action, text);
}

// Numbers each attempt, since a retried call comes again under the same tool call id. The caller
// must hand the number back to returned().
std::uint64_t CallsOut::started(const tools::ToolCallRequest& request) {
  std::lock_guard lock(mutex_);
  const std::uint64_t number = next_++;
  out_.emplace_back(number, request);
  return number;
}

void CallsOut::returned(std::uint64_t number) {
  // Asked before the lock is taken, so the callback does not run while mutex_ is held.
  const bool stopped = stopped_ && stopped_();
  std::lock_guard lock(mutex_);
  for (const auto& [started, request] : out_) {
    // Done for a stopped run too, and before the erase below, because the id is read from the
    // entry in out_.
    if (started == number) came_back_ids_.insert(request.tool_call_id);
  }
  // What a call cut short comes back with says nothing of what it did.
  if (stopped) {
    // The entry stays in out_, so out() still reports the call as one with an open outcome. Only
    // unreturned() leaves it out, by this number.
    came_back_.insert(number);
    return;
  }
  auto back = std::find_if(out_.begin(), out_.end(),
                           [number](const auto& call) { return call.first == number; });
  // A number that is not in the list changes nothing.
  if (back == out_.end()) return;
  // The id moves from the open calls to the returned ones under one lock, so no reader sees the
  // call in both lists or in neither.
  returned_.push_back(back->second.tool_call_id);
  out_.erase(back);
}

// Empties the list while reading it, so two callers do not get the same return. A caller that
// could not use the ids puts them back with give_back_returned.
std::vector<std::string> CallsOut::take_returned() {
  std::lock_guard lock(mutex_);
  return std::exchange(returned_, {});
}

// The ids go behind those that returned in the meantime, so the list does not promise the order of
// return.
void CallsOut::give_back_returned(std::vector<std::string> tool_call_ids) {
  std::lock_guard lock(mutex_);
  returned_.insert(returned_.end(), std::make_move_iterator(tool_call_ids.begin()),
                   std::make_move_iterator(tool_call_ids.end()));
}

// Joins the ids that came back with those still out, each once and sorted. With c1 back and c2
// still waiting, the result is c1 and c2. Ids already handed out by take_returned() are included,
// since came_back_ids_ keeps them.
std::vector<std::string> CallsOut::noted() const {
  std::lock_guard lock(mutex_);
  std::set<std::string> ids = came_back_ids_;
  for (const auto& [number, request] : out_) ids.insert(request.tool_call_id);
  return {ids.begin(), ids.end()};
}

// Gives one request per tool call id, the first attempt's, and includes the calls that came back
// after the run was stopped.
std::vector<tools::ToolCallRequest> CallsOut::out() const {
  std::lock_guard lock(mutex_);
  std::vector<tools::ToolCallRequest> calls;
  std::set<std::string> ids;
  for (const auto& [number, request] : out_) {
    // A retried call is one call.
    if (ids.insert(request.tool_call_id).second) calls.push_back(request);
  }
  return calls;
}

// Goes by attempt and not by id: two open attempts of c1 give two entries. settle_calls later
// drops the second, as it records an id once.
std::vector<tools::ToolCallRequest> CallsOut::unreturned() const {
  std::lock_guard lock(mutex_);
  std::vector<tools::ToolCallRequest> calls;
  for (const auto& [number, request] : out_) {
    if (!came_back_.contains(number)) calls.push_back(request);
  }
  return calls;
}

// True once any attempt under this id has come back, even if another attempt is still out.
bool CallsOut::came_back(const std::string& tool_call_id) const {
  std::lock_guard lock(mutex_);
  return came_back_ids_.contains(tool_call_id);
}

// Stores the note that lets a later settlement find the call after the run is gone. Its time is
// taken before the call is made, so settle_noted_calls can use it as the lower bound for the
// call's audit record. A failure is returned as an incomplete run record, and the invoker then
// does not make the call.
boost::asio::awaitable<Status> note_call_handed_off(const AppState& state,
                                                    const tools::ToolCallRequest& request,
                                                    std::string_view source) {
  store::CallOut out{request.session_id,
                     request.tool_call_id,
                     request.connector_id,
                     request.tool_name,
                     request.args,
                     std::string(source),
                     now_ms()};
  // One short commit on this thread when the connection is free: a hand-off
  // to another thread and back costs more than the insert.
  auto note = [&out](store::OpenStore& open) { return store::note_call_out(open, out); };
  Status noted = co_await store::run_short_write(state.store, std::move(note));
  if (!noted) co_return fail(chat::run_record_incomplete(chat::kCallOutRecord, noted.error()));
  co_return Status();
}

// Takes the session id and the call ids by value, so they live in the coroutine's frame while the
// write refers to them. With no ids it does not touch the store.
boost::asio::awaitable<void> drop_call_notes(const AppState& state, std::string session_id,
                                             std::vector<std::string> tool_call_ids) {
  if (tool_call_ids.empty()) co_return;
  auto drop = [&session_id, &tool_call_ids](store::OpenStore& open) -> Status {
    // One transaction for the whole list: an error on the way returns before the commit, so the
    // notes are not dropped in part.
    Result<store::Transaction> tx = store::Transaction::begin(open.conn);
    if (!tx) return fail(tx.error());
    if (Status dropped = store::drop_calls_out(open.conn, session_id, tool_call_ids); !dropped) {
      return dropped;
    }
    return tx->commit();
  };
  Status dropped = co_await store::run_short_write(state.store, std::move(drop));
  // Left marked, the calls are settled at the next start from the audit
  // records the journal holds for them: no call gets a second one.
  if (!dropped) {
    log::warn(kCallNotesLogTarget, "calls out not cleared",
              {{"session_id", session_id}, {"error", dropped.error().message()}});
  }
}

boost::asio::awaitable<Result<tools::ToolCallResult>> TrackedToolInvoker::invoke(
    tools::ToolCallRequest request) const {
  // A call with any other decision gets no note. It still goes through calls_ and the inner
  // invoker below.
  if (request.decision == records::PermissionDecision::kAllow) {
    // Not made: a call that ran unrecorded could be lost to a crash, nor one
    // of a run another act ended.
    auto note = [this, &request]() -> boost::asio::awaitable<Status> {
      co_return co_await note_call_handed_off(state_, request, inner_.source());
    };
    // The run's generation goes with the write, which ties the note to this run. An error returns
    // before started(), so calls_ does not list a call that was not made.
    Status noted =
        co_await run_write(state_, request.session_id, generation_.get(), std::move(note));
    if (!noted) co_return fail(std::move(noted.error()));
  }
  // Taken off the list only when the call comes back: a run dropped while
  // it waits leaves it there for its close.
  const std::uint64_t number = calls_->started(request);
  // The request can be moved here because started() above has taken its own copy.
  Result<tools::ToolCallResult> result = co_await inner_.invoke(std::move(request));
  // Reached for an error result as well as for a success, since both mean that the call came back.
  // An exception or a dropped coroutine skips it, and the call stays listed.
  calls_->returned(number);
  co_return result;
}

// The lease supplies the decision and the policy, while the class is fixed: a call in a client
// host's queue belongs to the frontend.
tools::ToolCallRequest host_call_request(const HostToolCallLease& lease) {
  tools::ToolCallRequest request = call_request(lease);
  request.decision = lease.decision;
  request.execution_class = records::ToolOwnershipClass::kFrontendLocal;
  request.execution_policy = lease.execution_policy;
  return request;
}

namespace {

// A member of the capability snapshot read as a declared enum; nothing when
// it is missing or does not read.
template <class E>
std::optional<E> snapshot_enum(const nlohmann::json& snapshot, const char* key) {
  // A snapshot that is null, a list or a plain value counts as one without the member, so the
  // caller's default applies.
  if (!snapshot.is_object()) return std::nullopt;
  auto it = snapshot.find(key);
  if (it == snapshot.end()) return std::nullopt;
  json::ReadResult<E> value = json::from_value<E>(*it);
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace

// Rebuilds the request of a pending action as an approved one. The decision is set to allow here
// and is not read from the action. Class and policy come from the snapshot, each with its own
// fallback: an empty snapshot gives kGatewayOwned and kConfirm, and one with only a readable class
// keeps that class and takes kConfirm.
tools::ToolCallRequest approved_call(const store::PendingAction& action) {
  tools::ToolCallRequest request = call_request(action);
  request.decision = records::PermissionDecision::kAllow;
  request.execution_class =
      snapshot_enum<records::ToolOwnershipClass>(action.capability_snapshot, "execution_class")
          .value_or(records::ToolOwnershipClass::kGatewayOwned);
  request.execution_policy =
      snapshot_enum<records::ExecutionPolicy>(action.capability_snapshot, "execution_policy")
          .value_or(records::ExecutionPolicy::kConfirm);
  return request;
}

records::ToolAuditRecord withdrawn_call_record(const tools::ToolCallRequest& request,
                                               const std::string& why, std::string_view source) {
  // An outcome made up for a call that has none, so the record is built the same way as that of a
  // call that ran. The decision is "deny" while the result status is an error.
  Result<tools::ToolCallResult> outcome = tools::ToolCallResult{{{"ok", false},
                                                                 {"error", kHostCallWithdrawn},
                                                                 {"reason", why},
                                                                 {"tool_name", request.tool_name}},
                                                                records::ToolResultStatus::kError};
  return build_tool_audit_record(request, source, "deny", withdrawn_answer(why), outcome);
}

namespace {

// The record of a call taken out of a client host's queue: one a host had
// taken may have run and is answered `taken_answer()`; one no host had
// never ran.
records::ToolAuditRecord lease_record(const HostToolCallLease& lease, const std::string& why,
                                      const std::function<std::string()>& taken_answer,
                                      std::string_view source = kSourceChat) {
  tools::ToolCallRequest request = host_call_request(lease);
  // The answer is passed as a function because it is needed only for a taken lease; for the others
  // it is not built at all.
  if (!lease.taken) return withdrawn_call_record(request, why, source);
  return build_answered_call_record(request, source, records::ToolResultStatus::kError,
                                    taken_answer());
}

}  // namespace

// Does not check for a second record under the same id. Callers have to ask audits() first, or, as
// for the held leases, keep the ids unique themselves.
void SettlementAudits::add(std::string tool_call_id, records::ToolAuditRecord record) {
  tool_call_ids_.insert(std::move(tool_call_id));
  records_.push_back(std::move(record));
}

// Leaves the records in place, so a commit that is tried again appends the same ones.
Status SettlementAudits::store(store::OpenStore& open) const {
  return append_tool_audit_chain(open, records_);
}

namespace {

// A call the act settles that is not queued for a host (or may be).
struct CallToSettle {
  tools::ToolCallRequest request;
};

// Step 1 of the header: holds the session's calls queued for a client host
// and builds the record of each (withdrawn before a host took it, or,
// taken, a call that may have run whose answer is `answer(id)`), then of
// each call of `calls` that is not queued (a call that may have run), and
// of each of `own` that is neither.
boost::asio::awaitable<CallSettlement> settle_calls(const AppState& state,
                                                    const std::string& session_id,
                                                    std::vector<CallToSettle> calls,
                                                    std::string why, MayHaveRunAnswer answer,
                                                    std::vector<RecordToSettle> own) {
  CallSettlement settlement;
  settlement.why = std::move(why);
  // Hold first, then judge: from here on no host can take a call that is about to be recorded as
  // never run.
  HeldHostCalls held = co_await state.hosts->hold_session(session_id);
  settlement.hold = std::move(held.hold);
  auto audits = std::make_shared<SettlementAudits>();
  for (const HostToolCallLease& lease : held.leases) {
    // A call queued twice under one id is one call.
    if (!settlement.held.insert(lease.tool_call_id).second) continue;
    // These ids later choose the history text as well, so that the audit record and the answer
    // tell the same story.
    if (!lease.taken) settlement.never_ran.insert(lease.tool_call_id);
    audits->add(lease.tool_call_id,
                lease_record(lease, settlement.why, [&] { return answer(lease.tool_call_id); }));
  }
  // The others never reached a host's queue, or left it with a host's
  // answer that nobody waited for: their outcome is unknown.
  for (const CallToSettle& call : calls) {
    // True for a queued call, which keeps the record made from its lease, and for an id that
    // stands twice in `calls`.
    if (audits->audits(call.request.tool_call_id)) continue;
    audits->add(
        call.request.tool_call_id,
        build_answered_call_record(call.request, kSourceChat, records::ToolResultStatus::kError,
                                   answer(call.request.tool_call_id)));
  }
  // Last in rank: a call's own record is used only if neither the queue nor `calls` gave it one.
  for (RecordToSettle& one : own) {
    if (audits->audits(one.tool_call_id)) continue;
    audits->add(one.tool_call_id, std::move(one.record));
  }
  // The pointer stays null when there was nothing to record, so users have to test it, as
  // withdraw_settled_calls does.
  if (!audits->empty()) settlement.audits = std::move(audits);
  co_return settlement;
}

}  // namespace

boost::asio::awaitable<void> withdraw_settled_calls(const AppState& state,
                                                    const std::string& session_id,
                                                    CallSettlement& settlement) {
  std::function<bool(const std::string&)> this_one = [&session_id](const std::string& id) {
    return id == session_id;
  };
  std::vector<HostToolCallLease> withdrawn =
      co_await state.hosts->withdraw_sessions(std::move(this_one));
  // Comes after the withdrawal. Lifting the hold earlier would let a host take a call whose
  // settlement is already stored.
  settlement.hold.lift();
  // A call queued while the calls were held was never announced: no host
  // had it. One the settlement audited already (a call noted out before the
  // hold and queued after it) keeps that one record.
  for (const HostToolCallLease& lease : withdrawn) {
    if (settlement.held.contains(lease.tool_call_id)) continue;
    // The held set knows only the calls queued when the hold began, so the ids recorded from
    // `calls` and `own` need this second test.
    if (settlement.audits && settlement.audits->audits(lease.tool_call_id)) continue;
    records::ToolAuditRecord record = lease_record(
        lease, settlement.why, [&settlement] { return may_have_run_answer(settlement.why); });
    // Written outside the act's commit, which is already done. A failure is logged and the loop
    // goes on, so the remaining calls still get their records.
    Status audited = co_await write_tool_audit_record(state, std::move(record));
    warn_if_write_failed(audited, "auditing a withdrawn client host call", session_id);
  }
}

// Settles the open calls of a session from what the store holds, without needing its run. It joins
// the notes of calls handed off with the approvals whose resume did not finish, then holds the
// host queues through settle_calls. If either read fails, `listed` carries the error and nothing
// is held, so the caller has to check it before using the rest.
boost::asio::awaitable<EndingSettlement> settle_session_calls_out(const AppState& state,
                                                                  const std::string& session_id,
                                                                  const std::string& why) {
  EndingSettlement out;
  const store::Store& store = state.store;
  struct Read {
    Result<std::vector<store::CallOut>> noted;
    Result<std::vector<store::PendingAction>> resumes;
  };
  auto read = [&store, &session_id] {
    auto noted = [&session_id](store::Connection& conn) {
      return store::list_session_calls_out(conn, session_id);
    };
    auto resumes = [](store::Connection& conn) { return store::list_unfinished_resumes(conn); };
    return Read{store::with_connection(store, noted), store::with_connection(store, resumes)};
  };
  // Both reads block and so run off the coroutine's thread. The references they capture stay valid
  // because this coroutine waits for them.
  Read read_back = co_await run_blocking(std::move(read));
  if (!read_back.noted) {
    out.listed = fail(std::move(read_back.noted.error()));
    co_return out;
  }
  if (!read_back.resumes) {
    out.listed = fail(std::move(read_back.resumes.error()));
    co_return out;
  }
  std::set<std::string> noted;
  std::vector<CallToSettle> calls;
  for (const store::CallOut& call : *read_back.noted) {
    // Two copies for two uses: out.calls is for the history answers written in the commit, `calls`
    // for the audit records.
    out.calls.push_back(call_request(call));
    calls.push_back({call_request(call)});
    noted.insert(call.tool_call_id);
  }
  // An approved call its resume handed off may have run; one it never
  // handed off did not run: allowed, and not run.
  std::map<std::string, std::string> answers;
  std::vector<RecordToSettle> not_run;
  for (store::PendingAction& action : *read_back.resumes) {
    // The query lists the unfinished resumes of all sessions.
    if (action.session_id != session_id) continue;
    // The note is committed before a call is made, so its absence shows that the call was not
    // handed off.
    const bool handed_off = noted.contains(action.tool_call_id);
    std::string text =
        resume_cut_answer(handed_off ? ResumeCut::kAfterHandOff : ResumeCut::kBeforeHandOff, why);
    if (handed_off) {
      // A call that was handed off is already in `calls` through its note, so it needs only its
      // own wording here. One that was not needs a whole record, which goes in as `not_run`.
      answers[action.tool_call_id] = text;
    } else {
      not_run.push_back({action.tool_call_id, not_run_record(approved_call(action), text)});
    }
    // Moved last, since the lines above still read the action.
    out.resumes.emplace_back(std::move(action), std::move(text));
  }
  const std::string may_have_run = may_have_run_answer(why);
  // Calls cut off in a resume keep the "resume interrupted" wording; the others get the general
  // answer. The references to locals hold because settle_calls is awaited in this function.
  MayHaveRunAnswer answer = [&answers, &may_have_run](const std::string& tool_call_id) {
    auto own = answers.find(tool_call_id);
    return own != answers.end() ? own->second : may_have_run;
  };
  std::string reason = why;
  out.settlement = co_await settle_calls(state, session_id, std::move(calls), std::move(reason),
                                         std::move(answer), std::move(not_run));
  // Queued for a host that had not taken it: it never ran, as its audit
  // says.
  for (auto& [action, text] : out.resumes) {
    // Which calls no host had taken is known only after the hold, so the text chosen above was
    // provisional. A call that was noted and queued but not taken changes here from "may have run"
    // to "withdrawn".
    if (out.settlement.never_ran.contains(action.tool_call_id)) {
      text = resume_cut_answer(ResumeCut::kWithdrawn, why);
    }
  }
  co_return out;
}

// Builds the function that writes the settled answers within the act's commit. It copies what it
// needs from `settled`, so it does not depend on that object afterwards and can be called again if
// the commit is retried.
std::function<Status(store::OpenStore&, chat::RunEnd&)> answer_settled_calls(
    const EndingSettlement& settled, std::string session_id, std::string why) {
  std::map<std::string, std::string> answers;
  for (const auto& [action, text] : settled.resumes) answers[action.tool_call_id] = text;
  auto answer_out = answer_calls_out(settled.calls, session_id, why,
                                     /*deleted=*/false, settled.settlement.never_ran, answers);
  return [resumes = settled.resumes, answer_out = std::move(answer_out)](
             store::OpenStore& open, chat::RunEnd& end) -> Status {
    // The resumed calls go first. answer_out reads the history after that on the same connection,
    // so a call that already has its answer there is not answered again.
    for (const auto& [action, text] : resumes) {
      Result<bool> orphaned = store::mark_pending_orphaned(open.conn, action.id, now_ms());
      if (!orphaned) return fail(std::move(orphaned.error()));
      if (Status answered = answer_held_call(open.conn, action, text); !answered) {
        return answered;
      }
    }
    return answer_out(open, end);
  };
}

// The entry for a run that knows its own open calls. The list may name an id twice, once per
// attempt, since settle_calls records an id once.
boost::asio::awaitable<CallSettlement> settle_calls_out(
    const AppState& state, const std::string& session_id,
    std::vector<tools::ToolCallRequest> unreturned, std::string why,
    std::function<std::string(const std::string& tool_call_id)> answer,
    std::vector<RecordToSettle> own) {
  std::vector<CallToSettle> calls;
  calls.reserve(unreturned.size());
  for (tools::ToolCallRequest& call : unreturned) calls.push_back({std::move(call)});
  co_return co_await settle_calls(state, session_id, std::move(calls), std::move(why),
                                  std::move(answer), std::move(own));
}

// Returns a function that completes the history for calls without an answer: first one assistant
// row with the missing requests, then a tool row for each call not yet answered. It owns its data
// and only reads it, so a retried transaction can call it again. Each run reads the history anew
// and adds just what is missing.
std::function<Status(store::OpenStore&, chat::RunEnd&)> answer_calls_out(
    std::vector<tools::ToolCallRequest> calls, std::string session_id, std::string cause,
    bool deleted, std::set<std::string> never_ran, std::map<std::string, std::string> answers) {
  return [calls = std::move(calls), session_id = std::move(session_id), cause = std::move(cause),
          deleted, never_ran = std::move(never_ran),
          answers = std::move(answers)](store::OpenStore& open, chat::RunEnd&) -> Status {
    // A deleted session has no history left to write to.
    if (calls.empty() || deleted) return {};
    Result<std::vector<store::MessageRow>> rows =
        store::query_session_messages(open.conn, session_id);
    if (!rows) return fail(std::move(rows.error()));
    // The calls the history already asks for (an approved call being
    // resumed): only their answer may be missing. Read once: the rows
    // written below go after them.
    std::set<std::string> asked;
    std::set<std::string> answered;
    for (const store::MessageRow& row : *rows) {
      if (row.role == "tool" && row.tool_call_id) answered.insert(*row.tool_call_id);
      if (row.role != "assistant" || !row.tool_use_blocks_json) continue;
      // Parsing without exceptions gives a discarded value for bad text. That is not an array, so
      // the row is skipped and does not fail the commit.
      nlohmann::json blocks = nlohmann::json::parse(*row.tool_use_blocks_json, nullptr, false);
      if (!blocks.is_array()) continue;
      for (const nlohmann::json& block : blocks) {
        if (block.is_object() && block.contains("id") && block["id"].is_string()) {
          asked.insert(block["id"].get<std::string>());
        }
      }
    }
    nlohmann::json blocks = nlohmann::json::array();
    for (const tools::ToolCallRequest& call : calls) {
      // A second request under an id the history already holds would ask for the same call twice.
      // For an approved call being resumed, only the answer is added.
      if (asked.contains(call.tool_call_id)) continue;
      blocks.push_back({{"type", "tool_use"},
                        {"id", call.tool_call_id},
                        {"name", call.tool_name},
                        {"input", call.args}});
    }
    const std::int64_t now = now_ms();
    // New rows are numbered on from the row count: after four rows, numbered 0 to 3, the request
    // row gets 4 and the answers 5, 6 and so on.
    auto seq = static_cast<std::int64_t>(rows->size());
    if (!blocks.empty()) {
      store::MessageRow request;
      request.role = "assistant";
      request.content_json = "";
      request.ts_ms = now;
      // All missing requests share this one row, and it goes in before the answers because a tool
      // answer has to follow the request it belongs to.
      request.tool_use_blocks_json = json::compact(blocks);
      if (Status inserted = store::insert_message_at(open.conn, session_id, seq++, request);
          !inserted) {
        return inserted;
      }
    }
    const std::string text = may_have_run_answer(cause);
    const std::string withdrawn = withdrawn_answer(cause);
    for (const tools::ToolCallRequest& call : calls) {
      // The insert also marks the id, so a call listed twice gets one answer.
      if (!answered.insert(call.tool_call_id).second) continue;
      auto own = answers.find(call.tool_call_id);
      // The call's own text wins, then the withdrawn text, then the general one. For an id with a
      // text in `answers`, the never_ran set is therefore not consulted.
      store::MessageRow answer =
          store::synthetic_tool_answer(call.tool_call_id, call.tool_name,
                                       own != answers.end()                    ? own->second
                                       : never_ran.contains(call.tool_call_id) ? withdrawn
                                                                               : text);
      if (Status inserted = store::insert_message_at(open.conn, session_id, seq++, answer);
          !inserted) {
        return inserted;
      }
    }
    return {};
  };
}

namespace {

// The session's tool-call records the chain holds stamped `since_ms` or
// later, in the chain's order.
Result<std::vector<records::ToolAuditRecord>> chained_records_since(store::Connection& conn,
                                                                    const std::string& session_id,
                                                                    std::int64_t since_ms) {
  // The time bound is the same for all of the session's calls, so one query serves them. Sorting
  // by id gives the order in which the rows were appended.
  Result<store::Statement> stmt = conn.prepare(
      "SELECT payload_json FROM audit WHERE stream = 'tool_call' AND ts_ms >= ?1\n"
      "AND json_extract(payload_json, '$.session_id') = ?2 ORDER BY id");
  if (!stmt) return fail(stmt.error());
  if (Status bound = stmt->bind_all(since_ms, session_id); !bound) return fail(bound.error());
  Result<std::vector<std::string>> payloads =
      store::collect_rows(*stmt, [](const store::Statement& row) { return row.column_text(0); });
  if (!payloads) return fail(payloads.error());
  std::vector<records::ToolAuditRecord> chained;
  chained.reserve(payloads->size());
  for (const std::string& payload : *payloads) {
    json::ReadResult<records::ToolAuditRecord> record =
        json::read<records::ToolAuditRecord>(payload);
    // A payload that does not read as a record is passed over; its call is then treated as one
    // without a stored record.
    if (record) chained.push_back(std::move(*record));
  }
  return chained;
}

}  // namespace

// Settles calls known only from their notes: audit records, history answers and the removal of the
// notes. It opens no transaction itself, and an error can come after rows were already written, so
// the caller has to roll back on failure.
Result<NotedCallsSettled> settle_noted_calls(store::OpenStore& open, const std::string& session_id,
                                             const std::vector<store::CallOut>& calls,
                                             std::string_view cause,
                                             const std::set<std::string>& answered_elsewhere) {
  Result<bool> has_row = store::session_row_exists(open.conn, session_id);
  if (!has_row) return fail(std::move(has_row.error()));
  if (calls.empty()) return NotedCallsSettled{};
  // Start of the chain search for all calls together; the match below tests each call's own start
  // again.
  std::int64_t oldest = calls.front().started_at_ms;
  for (const store::CallOut& call : calls) oldest = std::min(oldest, call.started_at_ms);
  Result<std::vector<records::ToolAuditRecord>> chained =
      chained_records_since(open.conn, session_id, oldest);
  if (!chained) return fail(std::move(chained.error()));
  const std::string may_have_run = may_have_run_answer(cause);
  NotedCallsSettled settled;
  std::vector<tools::ToolCallRequest> to_answer;
  std::map<std::string, std::string> answers;
  std::vector<records::ToolAuditRecord> fresh;
  for (const store::CallOut& call : calls) {
    tools::ToolCallRequest request = call_request(call);
    // The comparison and the new record use the name without the connector prefix. `request` keeps
    // the name as it was called, for the history.
    std::string audited_name = request.tool_name;
    strip_connector_prefix(audited_name, request.connector_id);
    const std::string args_digest = json_digest(request.args);
    // The record the call's run stored before the crash or the drop cut its
    // answer short (a record stored with a step that did not hold the
    // answer): the call keeps that one record and that outcome.
    auto stored = std::find_if(chained->begin(), chained->end(), [&](const auto& record) {
      // The stored record is found by content, as no call id is compared here. The start time
      // keeps out an earlier call with the same tool and arguments.
      return record.session_id == call.session_id && record.connector_id == call.connector_id &&
             record.tool_name == audited_name && record.source == call.source &&
             record.args_digest == args_digest && record.timestamp_ms >= call.started_at_ms;
    });
    if (stored != chained->end()) {
      answers[call.tool_call_id] = not_stored_answer(cause, stored->result_status);
      // A record serves one call. If two equal calls were out and one record is stored, the first
      // takes it and the second is settled as one that may have run.
      chained->erase(stored);
      ++settled.from_chain;
    } else {
      tools::ToolCallRequest audited = request;
      audited.tool_name = audited_name;
      fresh.push_back(build_answered_call_record(audited, call.source,
                                                 records::ToolResultStatus::kError, may_have_run));
      ++settled.may_have_run;
    }
    // A direct invocation is answered to its client, never in a history.
    if (!answered_elsewhere.contains(call.tool_call_id) && call.source != kSourceConnectorInvoke) {
      // Skipping this leaves out the history answer alone: the call is still audited above, and
      // its note is dropped below.
      to_answer.push_back(std::move(request));
    }
  }
  // Only the new records are appended, since the matched ones have their rows in the chain.
  if (Status appended = append_tool_audit_chain(open, fresh); !appended) {
    return fail(std::move(appended.error()));
  }
  chat::RunEnd unused;
  // A missing session row is passed as `deleted`, so the calls are audited but no history is
  // written. The set of calls that never ran is empty because no host queue is read here.
  auto answer = answer_calls_out(std::move(to_answer), session_id, std::string(cause), !*has_row,
                                 {}, std::move(answers));
  if (Status stored = answer(open, unused); !stored) return fail(std::move(stored.error()));
  // Only these calls' notes: another run under the same session id may
  // have calls of its own out.
  std::vector<std::string> ids;
  ids.reserve(calls.size());
  for (const store::CallOut& call : calls) ids.push_back(call.tool_call_id);
  // Last, on the same connection as the rows above, so that one commit covers both. A call cannot
  // then lose its note without having been settled.
  if (Status dropped = store::drop_calls_out(open.conn, session_id, ids); !dropped) {
    return fail(std::move(dropped.error()));
  }
  return settled;
}

// Takes the calls of the chosen sessions out of the host queues and audits each at once, with no
// hold and no commit to wait for. The returned sets split them by whether a host had taken the
// call, keyed by session and call id, as call ids alone may repeat across sessions.
boost::asio::awaitable<WithdrawnHostCalls> withdraw_host_calls(
    const AppState& state, std::function<bool(const std::string& session_id)> withdraw,
    std::string why, TakenCallAnswer answer, std::string_view source) {
  std::vector<HostToolCallLease> withdrawn =
      co_await state.hosts->withdraw_sessions(std::move(withdraw));
  WithdrawnHostCalls out;
  for (const HostToolCallLease& lease : withdrawn) {
    (lease.taken ? out.taken : out.never_taken).emplace(lease.session_id, lease.tool_call_id);
    auto taken_answer = [&] {
      // An empty `answer` is allowed; the general text then stands in for it.
      return answer ? answer(lease.session_id, lease.tool_call_id) : may_have_run_answer(why);
    };
    Status audited =
        co_await write_tool_audit_record(state, lease_record(lease, why, taken_answer, source));
    warn_if_write_failed(audited, "auditing a withdrawn client host call", lease.session_id);
    // Keeps the first failure and goes on, so one failed write does not leave the other calls
    // without a record.
    if (!audited && out.audited) out.audited = std::move(audited);
  }
  co_return out;
}

}  // namespace korvend::daemon
