#include "daemon/src/sessions/deletion.hpp"

#include <chrono>
#include <functional>
#include <set>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "core/src/chat/turn.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/events/session_event.hpp"
#include "daemon/src/hosts/service.hpp"
#include "daemon/src/runs/service.hpp"
#include "daemon/src/sessions/run_close.hpp"
#include "daemon/src/sessions/run_persistence.hpp"
#include "daemon/src/sessions/run_registry.hpp"
#include "daemon/src/sessions/service.hpp"
#include "daemon/src/store/pending.hpp"
#include "daemon/src/store/sessions.hpp"
#include "daemon/src/tools/approval_grants.hpp"
#include "daemon/src/tools/tool_audit.hpp"

namespace korvend::daemon {

namespace {

// The error a withdrawn client host call is audited with.
constexpr char kHostCallWithdrawn[] = "client_host_call_withdrawn";

// How long a delete waits for a cancelled run to free its slot.
constexpr std::chrono::seconds kRunEndWait{5};

using SessionFilter = SessionRegistry::SessionFilter;

// Forgets the sessions that `forget` names in the in-memory registries, each
// taken alone: seen sessions, loop-trigger sessions, host bindings, event
// channels, approval rules and allow-all grants.
boost::asio::awaitable<void> forget_sessions(const AppState& state, SessionFilter forget) {
  co_await state.sessions->forget(forget);
  drop_session_channels(state, forget);
  state.grants->forget_sessions(forget);
}

// Takes the calls of the sessions `withdraw` names still queued for a
// client host out of every queue, so that no host carries out a call of a
// run the user stopped, and audits each, as the calls of an aborted step
// are: denied, with the reason "client_host_call_withdrawn: <why>".
boost::asio::awaitable<void> withdraw_host_calls(const AppState& state, SessionFilter withdraw,
                                                 const char* why) {
  std::vector<HostToolCallLease> withdrawn = co_await state.hosts->withdraw_sessions(withdraw);
  for (HostToolCallLease& lease : withdrawn) {
    tools::ToolCallRequest request;
    request.connector_id = std::move(lease.connector_id);
    request.tool_name = std::move(lease.tool_name);
    request.tool_call_id = std::move(lease.tool_call_id);
    request.session_id = std::move(lease.session_id);
    request.args = std::move(lease.args);
    request.decision = lease.decision;
    request.execution_class = records::ToolOwnershipClass::kFrontendLocal;
    request.execution_policy = lease.execution_policy;
    Result<tools::ToolCallResult> outcome =
        tools::ToolCallResult{{{"ok", false},
                               {"error", kHostCallWithdrawn},
                               {"reason", why},
                               {"tool_name", request.tool_name}},
                              records::ToolResultStatus::kError};
    // Denied to the host: it never ran.
    records::ToolAuditRecord record = build_tool_audit_record(
        request, kSourceChat, "deny", std::string(kHostCallWithdrawn) + ": " + why, outcome);
    Status audited = co_await write_tool_audit_record(state, std::move(record));
    warn_if_write_failed(audited, "auditing a withdrawn client host call", request.session_id);
  }
}

}  // namespace

boost::asio::awaitable<Result<bool>> delete_session(const AppState& state, std::string session_id) {
  co_await state.sessions->tombstone(session_id);
  // Waits until the session's run frees its slot, at most kRunEndWait. Either
  // outcome goes on: a run that ignores its signal loses its rows under it.
  RunKey slot{RunKind::kSession, session_id};
  (void)co_await state.runs->cancel_and_wait(std::move(slot), kRunEndWait);
  SessionFilter deleted_one = [&session_id](const std::string& id) { return id == session_id; };
  co_await withdraw_host_calls(state, deleted_one, "session deleted");
  const store::Store& store = state.store;
  auto remove = [&store, &session_id] { return store::delete_session_rows(store, session_id); };
  Result<bool> deleted = co_await run_blocking(std::move(remove));
  if (!deleted) co_return deleted;
  SessionFilter this_one = [&session_id](const std::string& id) { return id == session_id; };
  co_await forget_sessions(state, std::move(this_one));
  co_return deleted;
}

boost::asio::awaitable<Result<std::int64_t>> delete_all_sessions(const AppState& state) {
  // Sessions with a running run and the sessions of loop triggers stay,
  // with their pending actions.
  std::vector<std::string> running = co_await state.runs->active_ids(RunKind::kSession);
  std::set<std::string> keep(running.begin(), running.end());
  std::set<std::string> loop_sessions = co_await state.sessions->loop_sessions();
  keep.merge(loop_sessions);
  co_await state.sessions->tombstone_known_except(keep);
  SessionFilter not_kept = [&keep](const std::string& id) { return !keep.contains(id); };
  // A call queued for a client host may outlive its run (cut short by the
  // kill switch, or a scenario turn's time-out): no host is handed it.
  co_await withdraw_host_calls(state, not_kept, "session deleted");
  const store::Store& store = state.store;
  std::vector<std::string> kept(keep.begin(), keep.end());
  auto remove = [&store, &kept] { return store::delete_sessions_except(store, kept); };
  Result<std::int64_t> deleted = co_await run_blocking(std::move(remove));
  if (!deleted) co_return deleted;
  co_await forget_sessions(state, std::move(not_kept));
  co_return deleted;
}

boost::asio::awaitable<Result<AbortOutcome>> abort_session(const AppState& state,
                                                           std::string session_id) {
  AbortOutcome out;
  // The run is stopped and given the time to close itself: the abort's own
  // commit then follows the run's, and a run that closes later still closes
  // "aborted" (its slot was cancelled).
  RunKey slot{RunKind::kSession, session_id};
  out.cancelled_running = co_await state.runs->cancel_and_wait(std::move(slot), kRunEndWait);
  SessionFilter aborted_one = [&session_id](const std::string& id) { return id == session_id; };
  co_await withdraw_host_calls(state, aborted_one, chat::kTurnAborted);
  SessionClosing closing;
  closing.end.done = DoneStatus::kAborted;
  closing.end.errors.push_back(chat::kTurnAborted);
  // A run that told its own abort is not told again.
  closing.closer = Closer::kAbort;
  closing.also = [&session_id, &out](store::OpenStore& open, chat::RunEnd&) -> Status {
    // A held call that will never run gets its answer in the history.
    Result<std::vector<store::PendingAction>> rejected = store::reject_and_answer_session_pending(
        open.conn, session_id, now_ms(), store::kPendingRejectedText);
    if (!rejected) return fail(std::move(rejected.error()));
    out.rejected_pending = static_cast<std::int64_t>(rejected->size());
    return {};
  };
  Status closed = co_await close_session_run(state, session_id, std::move(closing));
  if (!closed) {
    warn_if_write_failed(closed, "abort", session_id);
    co_return failf("the session's abort could not be stored: {}", closed.error().message());
  }
  co_return out;
}

}  // namespace korvend::daemon
