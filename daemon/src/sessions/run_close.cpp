#include "daemon/src/sessions/run_close.hpp"

#include <utility>
#include <vector>

#include "base/src/clock.hpp"
#include "core/src/chat/turn.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/events/session_event.hpp"
#include "daemon/src/sessions/run_start.hpp"
#include "daemon/src/store/pending.hpp"
#include "daemon/src/store/session_events.hpp"
#include "daemon/src/store/sessions.hpp"

namespace korvend::daemon {

namespace {

// The `error` events and the `done` of an ending, as stored.
std::vector<nlohmann::json> closing_events(const std::string& session_id, const chat::RunEnd& end) {
  std::vector<nlohmann::json> events;
  for (const std::string& error : end.errors) {
    events.push_back(session_event_value(session_id, chat::new_error_event(error)));
  }
  events.push_back(done_event_value(session_id, end.done));
  return events;
}

bool ends_without_waiting(chat::DoneStatus done) {
  return done == chat::DoneStatus::kError || done == chat::DoneStatus::kAborted;
}

}  // namespace

std::string session_status_for_done(std::string_view session_id, chat::DoneStatus done) {
  switch (done) {
    case chat::DoneStatus::kPending:
      return is_eval_scenario_session(session_id) ? "completed" : "pending";
    case chat::DoneStatus::kError:
      return "error";
    case chat::DoneStatus::kAborted:
      return "aborted";
    case chat::DoneStatus::kCompleted:
      break;
  }
  return "completed";
}

Result<std::vector<nlohmann::json>> end_in_commit(store::OpenStore& open,
                                                  const std::string& session_id,
                                                  const chat::RunEnd& end, bool deleted) {
  const std::int64_t now = now_ms();
  if (deleted) {
    // A delete that failed after it marked the session leaves its rows: the
    // session is still there and is closed as any other.
    Result<bool> stored = store::session_row_exists(open.conn, session_id);
    if (!stored) return fail(std::move(stored.error()));
    deleted = !*stored;
  }
  if (ends_without_waiting(end.done)) {
    // Taken from the stored rows: a call held and stored before the run was
    // cut short (an abort, the kill switch) is one the run never heard of.
    Result<std::vector<store::PendingAction>> rejected = store::reject_and_answer_session_pending(
        open.conn, session_id, now, deleted ? "" : kHeldCallDroppedText);
    if (!rejected) return fail(std::move(rejected.error()));
  }
  if (!deleted) {
    store::SessionUpsert upsert;
    upsert.id = session_id;
    upsert.status = session_status_for_done(session_id, end.done);
    upsert.now_ms = now;
    if (Status written = store::upsert_session(open, upsert); !written) {
      return fail(std::move(written.error()));
    }
  }
  return closing_events(session_id, end);
}

boost::asio::awaitable<Status> close_session_run(const AppState& state, std::string session_id,
                                                 SessionClosing closing) {
  const bool deleted = co_await is_session_deleted(state, session_id);
  SessionRunReservation* reservation = closing.reservation;
  // From here no cancel reaches the run: one that came before turns its end
  // into an abort inside the commit, and one that comes after finds no run
  // to cancel (the kill switch does not count it). Closings take the
  // event-persist lock in the order they ask for it, which this one does
  // next without waiting on anything else: an abort that finds no run to
  // cancel stores its own close after this one.
  const bool cancelled = reservation != nullptr && !co_await reservation->shut_out_cancels();
  chat::RunEnd& end = closing.end;
  // What live followers get should nothing of the closing be stored: the
  // run's end as it stood before the commit.
  std::vector<nlohmann::json> unstored;
  if (closing.closer == Closer::kRun) unstored = closing_events(session_id, end);
  store::ClosingDecision decide =
      [&](store::OpenStore& open) -> Result<std::vector<nlohmann::json>> {
    if (closing.unless_done_after) {
      Result<bool> closed =
          store::done_stored_after(open.conn, session_id, *closing.unless_done_after);
      if (!closed) return fail(std::move(closed.error()));
      if (*closed) return std::vector<nlohmann::json>{};
    }
    chat::RunEnd final_end = end;
    if (closing.also) {
      if (Status written = closing.also(open, final_end); !written) {
        return fail(std::move(written.error()));
      }
    }
    if (cancelled && final_end.done != chat::DoneStatus::kAborted) {
      final_end.done = chat::DoneStatus::kAborted;
      if (final_end.errors.empty()) final_end.errors.push_back(chat::kTurnAborted);
    }
    if (final_end.done == chat::DoneStatus::kPending) {
      // The calls the run held were all decided meanwhile by a rejection or
      // an expiry that could not take the slot, which left the wait to this
      // close: there is nothing to wait for, and the run ends as that
      // decision would have ended it.
      Result<std::optional<std::string>> away = store::wait_decided_away(open.conn, session_id);
      if (!away) return fail(std::move(away.error()));
      if (*away) {
        final_end.done = chat::DoneStatus::kAborted;
        final_end.errors.push_back(std::move(**away));
      }
    }
    Result<std::vector<nlohmann::json>> ended = end_in_commit(open, session_id, final_end, deleted);
    if (!ended || closing.closer != Closer::kAbort) return ended;
    Result<std::optional<std::string>> last = store::last_session_event_type(open.conn, session_id);
    if (!last) return fail(std::move(last.error()));
    // The run told its own abort: only the status is stored again.
    if (*last == "done:aborted") return std::vector<nlohmann::json>{};
    return ended;
  };
  BeforeBroadcast release = [reservation]() -> boost::asio::awaitable<void> {
    if (reservation != nullptr) co_await reservation->release();
  };
  Status stored = co_await publish_closing_session_events(state, session_id, std::move(decide),
                                                          std::move(release), std::move(unstored));
  co_return stored;
}

}  // namespace korvend::daemon
