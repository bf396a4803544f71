#include "daemon/src/sessions/deletion.hpp"

#include <functional>
#include <set>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "core/src/chat/turn.hpp"
#include "daemon/src/audit/missing_record.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/runs/service.hpp"
#include "daemon/src/sessions/run_close.hpp"
#include "daemon/src/sessions/run_persistence.hpp"
#include "daemon/src/sessions/run_registry.hpp"
#include "daemon/src/sessions/service.hpp"
#include "daemon/src/sessions/session_doors.hpp"
#include "daemon/src/store/pending.hpp"
#include "daemon/src/store/session_events.hpp"
#include "daemon/src/store/sessions.hpp"
#include "daemon/src/tools/approval_grants.hpp"

namespace korvend::daemon {

namespace {

using SessionFilter = SessionRegistry::SessionFilter;

// Forgets the sessions that `forget` names in the in-memory registries, each
// taken alone: seen sessions, loop-trigger sessions, host bindings, event
// channels, approval rules and allow-all grants.
boost::asio::awaitable<void> forget_sessions(const AppState& state, SessionFilter forget) {
  co_await state.sessions->forget(forget);
  drop_session_channels(state, forget);
  state.grants->forget_sessions(forget);
}

// Withdraws the calls queued for a client host of the sessions `withdraw`
// names, noting the first audit record that could not be stored.
boost::asio::awaitable<void> withdraw_noting(const AppState& state, SessionFilter withdraw,
                                             const char* why, MissingRecord& out) {
  Status audited = (co_await withdraw_host_calls(state, std::move(withdraw), why)).audited;
  if (!audited && !out.missing_record) {
    out.missing_record = missing_record(kWithdrawnHostCallAuditRecord, audited.error());
  }
}

}  // namespace

boost::asio::awaitable<Result<DeleteOutcome>> delete_session(const AppState& state,
                                                             std::string session_id) {
  co_await state.sessions->tombstone(session_id);
  DeleteOutcome out;
  Status removed;
  // With the slot held, or beside a run that ignored its cancel for
  // kRunEndWait (it loses its rows under it): the same.
  auto remove = [&]() -> boost::asio::awaitable<void> {
    SessionFilter this_one = [&session_id](const std::string& id) { return id == session_id; };
    co_await withdraw_noting(state, this_one, "session deleted", out);
    const store::Store& store = state.store;
    auto rows = [&store, &session_id] { return store::delete_session_rows(store, session_id); };
    Result<bool> deleted = co_await run_blocking(std::move(rows));
    if (!deleted) {
      removed = fail(std::move(deleted.error()));
      co_return;
    }
    out.deleted = *deleted;
    co_await forget_sessions(state, std::move(this_one));
  };
  SessionEntry entry;
  entry.cancels_run = true;
  entry.with_slot = [&remove](SessionRunReservation&) { return remove(); };
  entry.beside_run = [&remove](const SessionBusy&) { return remove(); };
  (void)co_await enter_session(state, session_id, std::move(entry));
  if (!removed) co_return fail(std::move(removed.error()));
  co_return out;
}

boost::asio::awaitable<Result<DeleteAllOutcome>> delete_all_sessions(const AppState& state) {
  DeleteAllOutcome out;
  // The stored sessions, whichever process stored them. A message to a new
  // id that commits after this read is not among them: its session stays.
  const store::Store& store = state.store;
  auto list = [&store] { return store::list_session_ids(store); };
  Result<std::vector<std::string>> stored = co_await run_blocking(std::move(list));
  if (!stored) co_return fail(std::move(stored.error()));
  // The sessions of loop triggers stay, with their pending actions.
  std::set<std::string> loop_sessions = co_await state.sessions->loop_sessions();
  co_await at_door_gap(DoorGap::kDeleteAllRead, "");
  // One delete per session, each with the session's slot held through its
  // tombstone and its delete. A session whose slot is taken stays: a
  // message (or another run) came first, and its session runs. A message
  // that comes after the slot is taken is refused, and one that takes the
  // slot once it is freed finds the tombstone: no message writes a session
  // back after its rows are gone.
  std::vector<SessionRunReservation> held;
  std::vector<std::string> deleting;
  for (const std::string& id : *stored) {
    if (loop_sessions.contains(id)) continue;
    std::variant<SessionRunReservation, SessionBusy> reserved =
        co_await reserve_session_run(state, id);
    auto* slot = std::get_if<SessionRunReservation>(&reserved);
    if (slot == nullptr) continue;
    held.push_back(std::move(*slot));
    deleting.push_back(id);
    co_await state.sessions->tombstone(id);
  }
  auto release_held = [&held]() -> boost::asio::awaitable<void> {
    for (SessionRunReservation& slot : held) co_await slot.release();
  };
  std::set<std::string> deleted_ids(deleting.begin(), deleting.end());
  SessionFilter deleted = [&deleted_ids](const std::string& id) {
    return deleted_ids.contains(id);
  };
  // A call queued for a client host may outlive its run (a scenario turn's
  // time-out): no host is handed it.
  co_await withdraw_noting(state, deleted, "session deleted", out);
  auto remove = [&store, &deleting] { return store::delete_sessions(store, deleting); };
  Result<std::int64_t> removed = co_await run_blocking(std::move(remove));
  if (!removed) {
    co_await release_held();
    co_return fail(std::move(removed.error()));
  }
  out.deleted = *removed;
  co_await forget_sessions(state, std::move(deleted));
  co_await release_held();
  co_return out;
}

boost::asio::awaitable<Result<AbortOutcome>> abort_session(const AppState& state,
                                                           std::string session_id) {
  AbortOutcome out;
  Status closed;
  SessionEntry entry;
  // The run is stopped and given the time to close itself: a cancelled run
  // closes "aborted", whenever it closes.
  entry.cancels_run = true;
  // A call held as the abort comes: a run that takes the slot meanwhile is
  // an approval of it sent at the same instant, which the abort also stops.
  // Unread, it is taken as held: stopping too much beats running a call the
  // user stopped.
  const store::Store& store = state.store;
  auto held = [&store, &session_id] { return store::session_awaits_answer(store, session_id); };
  Result<bool> holds = co_await run_blocking(std::move(held));
  entry.cancels_newer_holder = !holds || *holds;
  entry.with_slot = [&](SessionRunReservation&) -> boost::asio::awaitable<void> {
    // Left by runs cut short earlier: no run of the session can queue one
    // while the slot is held.
    SessionFilter this_one = [&session_id](const std::string& id) { return id == session_id; };
    co_await withdraw_noting(state, std::move(this_one), chat::kTurnAborted, out);
    SessionClosing closing;
    closing.end.done = DoneStatus::kAborted;
    closing.end.errors.push_back(chat::kTurnAborted);
    closing.closer = Closer::kFromOutside;
    closing.also = [&session_id, &out](store::OpenStore& open, chat::RunEnd&) -> Status {
      // A held call that will never run gets its answer in the history.
      Result<std::vector<store::PendingAction>> rejected = store::reject_and_answer_session_pending(
          open.conn, session_id, now_ms(), store::kPendingRejectedText);
      if (!rejected) return fail(std::move(rejected.error()));
      out.rejected_pending = static_cast<std::int64_t>(rejected->size());
      return {};
    };
    // The run told its own abort, or a rejection ended the wait first: the
    // session is aborted already. Not when a message reopened the session
    // after that `done` and its run was cut off (a crash) before it stored
    // an event: that run's end is this abort's to store.
    closing.ends_wait = [&session_id](store::OpenStore& open, chat::RunEnd&) -> Result<bool> {
      Result<std::optional<std::string>> last =
          store::last_session_event_type(open.conn, session_id);
      if (!last) return fail(std::move(last.error()));
      if (*last != "done:aborted") return true;
      Result<std::optional<std::string>> status = store::session_status(open.conn, session_id);
      if (!status) return fail(std::move(status.error()));
      return *status && **status != "aborted";
    };
    closed = co_await close_session_run(state, session_id, std::move(closing));
  };
  // The cancelled run closes "aborted" by itself; a newer run is not this
  // abort's to end.
  entry.beside_run = [](const SessionBusy&) -> boost::asio::awaitable<void> { co_return; };
  out.cancelled_running = co_await enter_session(state, session_id, std::move(entry));
  if (!closed) {
    warn_if_write_failed(closed, "abort", session_id);
    co_return failf("the session's abort could not be stored: {}", closed.error().message());
  }
  co_return out;
}

}  // namespace korvend::daemon
