#include "daemon/src/sessions/acts/deletion.hpp"

#include <functional>
#include <set>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "base/src/crash_point.hpp"
#include "core/src/chat/run_record.hpp"
#include "core/src/chat/turn.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/runs/service.hpp"
#include "daemon/src/sessions/calls/call_settlement.hpp"
#include "daemon/src/sessions/calls/full_result.hpp"
#include "daemon/src/sessions/queue/run_registry.hpp"
#include "daemon/src/sessions/queue/service.hpp"
#include "daemon/src/sessions/queue/session_doors.hpp"
#include "daemon/src/sessions/queue/session_queue.hpp"
#include "daemon/src/sessions/runs/run_close.hpp"
#include "daemon/src/sessions/runs/run_persistence.hpp"
#include "daemon/src/sessions/runs/turn_ports.hpp"
#include "daemon/src/store/pending.hpp"
#include "daemon/src/store/session_events.hpp"
#include "daemon/src/store/sessions.hpp"
#include "daemon/src/store/store.hpp"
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

// A delete in the session's step: reads and settles the calls it has out
// (call_settlement.hpp), then in one commit stores their audit rows and
// deletes its rows. Only once that commit is stored: its calls are taken
// out of the hosts' queues, it is tombstoned when `tombstone` says so (no
// message starts a run in it any more), its current run is ended and it is
// forgotten in the registries. A failed commit leaves the session as it
// was, but for its run, which is cancelled all the same and closes
// "aborted" itself.
boost::asio::awaitable<Status> delete_in_step(const AppState& state, const std::string& session_id,
                                              bool tombstone, DeleteOutcome& out) {
  const std::string why = "session deleted";
  EndingSettlement settled = co_await settle_session_calls_out(state, session_id, why);
  Result<bool> deleted = fail(Error("not stored"));
  if (!settled.listed) {
    deleted = fail(std::move(settled.listed.error()));
  } else {
    std::shared_ptr<const SettlementAudits> audits = settled.settlement.audits;
    auto commit = [&state, &session_id, &audits, &deleted] {
      Status stored = store::with_open_store(state.store, [&](store::OpenStore& open) -> Status {
        Result<store::Transaction> tx = store::Transaction::begin(open.conn);
        if (!tx) return fail(tx.error());
        if (audits) {
          if (Status chained = audits->store(open); !chained) return chained;
        }
        deleted = store::delete_session_rows(open.conn, session_id);
        if (!deleted) return fail(deleted.error());
        return tx->commit();
      });
      if (!stored) deleted = fail(std::move(stored.error()));
    };
    co_await run_blocking(std::move(commit));
  }
  if (!deleted) {
    // Nothing of the delete was stored: the hold on its host calls goes
    // with `settled`, and the run is stopped all the same.
    (void)co_await cancel_current_run(state, session_id);
    co_return fail(std::move(deleted.error()));
  }
  out.deleted = *deleted;
  // Stored: what lives outside the store follows.
  crash_point("delete.committed");
  co_await withdraw_settled_calls(state, session_id, settled.settlement);
  // Its kept results go with it; a stop before this leaves them to the next
  // start, which removes the folder of a session without a row.
  const std::filesystem::path results = state.config->data_dir / kToolResultsDir;
  auto remove = [&results, &session_id] { return remove_kept_results(results, session_id); };
  warn_if_write_failed(co_await run_blocking(std::move(remove)), "removing the kept results",
                       session_id);
  if (tombstone) co_await state.sessions->tombstone(session_id);
  out.cancelled_running = co_await end_current_run(state, session_id);
  SessionFilter this_one = [&session_id](const std::string& id) { return id == session_id; };
  co_await forget_sessions(state, std::move(this_one));
  co_return Status();
}

}  // namespace

boost::asio::awaitable<Result<DeleteOutcome>> delete_session(const AppState& state,
                                                             std::string session_id) {
  DeleteOutcome out;
  Status removed;
  auto step = [&]() -> boost::asio::awaitable<void> {
    removed = co_await delete_in_step(state, session_id, /*tombstone=*/true, out);
  };
  co_await in_session_step(state, session_id, std::move(step));
  if (!removed) {
    warn_if_write_failed(removed, "delete", session_id);
    co_return fail(std::move(removed.error()));
  }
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
  // One delete per session, each a step of its queue and a commit of its
  // own. A session that runs something stays: a message (or another run)
  // came first, and its session runs. Only a session this process knows is
  // tombstoned: a message whose step comes after its delete finds the
  // tombstone; one to a session of an earlier start makes a new one.
  for (const std::string& id : *stored) {
    if (loop_sessions.contains(id)) continue;
    auto step = [&]() -> boost::asio::awaitable<void> {
      if (co_await current_run(state, id)) co_return;
      const bool known = co_await state.sessions->is_known(id);
      DeleteOutcome one;
      Status removed = co_await delete_in_step(state, id, known, one);
      if (!removed) {
        warn_if_write_failed(removed, "delete", id);
        out.failed.push_back({id, removed.error().message()});
        co_return;
      }
      if (one.deleted) ++out.deleted;
    };
    co_await in_session_step(state, id, std::move(step));
  }
  co_return out;
}

boost::asio::awaitable<Result<AbortOutcome>> abort_session(const AppState& state,
                                                           std::string session_id) {
  AbortOutcome out;
  Status closed;
  auto step = [&]() -> boost::asio::awaitable<void> {
    // A deleted or unknown session: nothing to abort, nothing stored.
    if (co_await is_session_deleted(state, session_id)) co_return;
    const store::Store& store = state.store;
    const bool running = (co_await current_run(state, session_id)).has_value();
    if (!running) {
      // The session told its abort already (its run, or a rejection that
      // ended its wait): nothing more is stored.
      auto told = [&store, &session_id]() -> Result<bool> {
        return store::with_connection(
            store, [&session_id](store::Connection& conn) -> Result<bool> {
              Result<std::optional<std::string>> last =
                  store::last_session_event_type(conn, session_id);
              if (!last) return fail(std::move(last.error()));
              if (*last != "done:aborted") return false;
              Result<std::optional<std::string>> status = store::session_status(conn, session_id);
              if (!status) return fail(std::move(status.error()));
              return !*status || **status == "aborted";
            });
      };
      Result<bool> aborted = co_await run_blocking(std::move(told));
      if (!aborted) {
        closed = fail(std::move(aborted.error()));
        co_return;
      }
      if (*aborted) co_return;
    }
    // The calls the session has out: held in the client hosts' queues,
    // audited and answered in the closing commit, withdrawn after it.
    const std::string why = chat::kTurnAborted;
    EndingSettlement settled = co_await settle_session_calls_out(state, session_id, why);
    if (!settled.listed) {
      closed = std::move(settled.listed);
    } else {
      SessionClosing closing;
      closing.end.done = chat::DoneStatus::kAborted;
      closing.end.errors.push_back(chat::kTurnAborted);
      closing.closer = Closer::kFromOutside;
      auto answer_out = answer_settled_calls(settled, session_id, chat::kTurnAborted);
      closing.also = [&session_id, &out, answer_out = std::move(answer_out)](
                         store::OpenStore& open, chat::RunEnd& end) -> Result<bool> {
        if (Status answered = answer_out(open, end); !answered) return fail(answered.error());
        // A held call that will never run gets its answer in the history.
        Result<std::vector<store::PendingAction>> rejected =
            store::reject_and_answer_session_pending(open.conn, session_id, now_ms(),
                                                     store::kPendingRejectedText);
        if (!rejected) return fail(std::move(rejected.error()));
        out.rejected_pending = static_cast<std::int64_t>(rejected->size());
        return true;
      };
      closing.settlement = std::move(settled.settlement);
      closed = co_await close_in_step(state, session_id, std::move(closing));
      // After the abort's commit (close_in_step has then told followers and
      // withdrawn its host calls, none of which is kept), before its run is
      // ended.
      if (closed) crash_point("abort.committed");
    }
    if (!running) co_return;
    // Its ending stored, the run is ended: its later writes store nothing.
    // Else the run is cancelled all the same, and closes "aborted" itself.
    if (closed) {
      out.cancelled_running = co_await end_current_run(state, session_id);
    } else {
      (void)co_await cancel_current_run(state, session_id);
    }
  };
  co_await in_session_step(state, session_id, std::move(step));
  if (!closed) {
    warn_if_write_failed(closed, "abort", session_id);
    co_return failf("the session's abort could not be stored: {}", closed.error().message());
  }
  co_return out;
}

}  // namespace korvend::daemon
