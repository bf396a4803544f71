#include "daemon/src/sessions/deletion.hpp"

#include <chrono>
#include <functional>
#include <set>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/events/session_event.hpp"
#include "daemon/src/runs/service.hpp"
#include "daemon/src/sessions/run_persistence.hpp"
#include "daemon/src/sessions/run_registry.hpp"
#include "daemon/src/sessions/service.hpp"
#include "daemon/src/store/pending.hpp"
#include "daemon/src/store/sessions.hpp"
#include "daemon/src/tools/approval_grants.hpp"

namespace korvend::daemon {

namespace {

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

}  // namespace

boost::asio::awaitable<Result<bool>> delete_session(const AppState& state, std::string session_id) {
  co_await state.sessions->tombstone(session_id);
  // Waits until the session's run frees its slot, at most kRunEndWait. Either
  // outcome goes on: a run that ignores its signal loses its rows under it.
  RunKey slot{RunKind::kSession, session_id};
  co_await state.runs->cancel_and_wait(std::move(slot), kRunEndWait);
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
  const store::Store& store = state.store;
  std::vector<std::string> kept(keep.begin(), keep.end());
  auto remove = [&store, &kept] { return store::delete_sessions_except(store, kept); };
  Result<std::int64_t> deleted = co_await run_blocking(std::move(remove));
  if (!deleted) co_return deleted;
  SessionFilter not_kept = [&keep](const std::string& id) { return !keep.contains(id); };
  co_await forget_sessions(state, std::move(not_kept));
  co_return deleted;
}

boost::asio::awaitable<Result<AbortOutcome>> abort_session(const AppState& state,
                                                           std::string session_id) {
  AbortOutcome out;
  out.cancelled_running = co_await cancel_session_run(state, session_id);
  const store::Store& store = state.store;
  auto reject = [&store, &session_id]() -> Result<std::int64_t> {
    Result<std::vector<store::PendingAction>> rejected =
        store::reject_session_pending(store, session_id, now_ms());
    if (!rejected) return fail(rejected.error());
    // A held call that will never run gets its answer in the history.
    for (const store::PendingAction& action : *rejected) {
      store::write_orphan_tool_result(store, action, store::kPendingRejectedText);
    }
    return static_cast<std::int64_t>(rejected->size());
  };
  Result<std::int64_t> rejected = co_await run_blocking(std::move(reject));
  if (!rejected) {
    co_return failf("the session's held tool calls could not be rejected: {}",
                    rejected.error().message());
  }
  out.rejected_pending = *rejected;
  // The status goes first: it creates the row of an unknown session, which
  // the stored events refer to.
  Status written = co_await set_session_status(state, session_id, "aborted");
  if (!written) {
    warn_if_write_failed(written, "set_session_status", session_id);
    co_return failf("the session's status could not be stored: {}", written.error().message());
  }
  if (!out.cancelled_running) {
    nlohmann::json error =
        session_event_value(session_id, chat::new_error_event("session aborted"));
    co_await publish_session_event(state, session_id, std::move(error));
    nlohmann::json done = done_event_value(session_id, DoneStatus::kAborted);
    co_await publish_session_event(state, session_id, std::move(done));
  }
  co_return out;
}

}  // namespace korvend::daemon
