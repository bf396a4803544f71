#include "daemon/src/sessions/runs/run_close.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/async/sleep.hpp"
#include "base/src/clock.hpp"
#include "base/src/crash_point.hpp"
#include "base/src/log.hpp"
#include "core/src/chat/run_record.hpp"
#include "core/src/chat/turn.hpp"
#include "daemon/src/audit/missing_record.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/events/session_event.hpp"
#include "daemon/src/sessions/queue/session_doors.hpp"
#include "daemon/src/sessions/runs/run_start.hpp"
#include "daemon/src/store/calls_out.hpp"
#include "daemon/src/store/pending.hpp"
#include "daemon/src/store/session_events.hpp"
#include "daemon/src/store/sessions.hpp"
#include "daemon/src/tools/tool_audit.hpp"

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

namespace {

// The closing commit's writes, in their order. Runs inside the closing's
// transaction and may run twice: a failed try is rolled back whole and tried
// once more (publish_closing_session_events), so it changes nothing of
// `closing` and starts each try from the ending as the closer gave it.
// `cancelled` is read once, before the first try.
Result<std::vector<nlohmann::json>> closing_writes(
    store::OpenStore& open, const std::string& session_id, const SessionClosing& closing,
    const std::vector<records::ToolAuditRecord>& records, bool cancelled, bool deleted) {
  // The records of calls that came back: stored whatever else the commit
  // keeps, even of a session deleted meanwhile. One the store refuses fails
  // the whole commit: the close is then owed with them (close_in_step).
  if (Status recorded = append_tool_audit_chain(open, records); !recorded) {
    return fail(chat::run_record_incomplete(chat::kToolAuditRecord, recorded.error()));
  }
  // A closer from outside the run (a decision, an abort) that comes to a
  // session deleted before it: there is no wait left to end, and any write
  // would bring the session back. Nothing is stored.
  if (deleted && closing.closer == Closer::kFromOutside) {
    Result<bool> stored = store::session_row_exists(open.conn, session_id);
    if (!stored) return fail(std::move(stored.error()));
    if (!*stored) return std::vector<nlohmann::json>{};
  }
  chat::RunEnd end = closing.end;
  if (closing.also) {
    Result<bool> goes_on = closing.also(open, end);
    if (!goes_on) return fail(std::move(goes_on.error()));
    if (!*goes_on) return std::vector<nlohmann::json>{};
  }
  if (closing.settlement && closing.settlement->audits) {
    if (Status stored = closing.settlement->audits->store(open); !stored) {
      return fail(std::move(stored.error()));
    }
  }
  // A run the kill switch cancelled ends "aborted" whatever it was about to
  // say.
  if (cancelled && end.done != chat::DoneStatus::kAborted) {
    end.done = chat::DoneStatus::kAborted;
    if (end.errors.empty()) end.errors.push_back(chat::kTurnAborted);
  }
  // A call of the run still marked out was answered above (a call cut
  // short) or came back and is audited in this commit: none is left for
  // start-up to take for one a crash cut short. A run drops its own notes
  // only.
  Status dropped = closing.own_calls
                       ? store::drop_calls_out(open.conn, session_id, *closing.own_calls)
                       : store::drop_calls_out(open.conn, session_id);
  if (!dropped) return fail(std::move(dropped.error()));
  Result<std::vector<nlohmann::json>> events = end_in_commit(open, session_id, end, deleted);
  if (!events || end.done != chat::DoneStatus::kPending || closing.held_events.empty()) {
    return events;
  }
  std::vector<nlohmann::json> told = closing.held_events;
  std::move(events->begin(), events->end(), std::back_inserter(told));
  return told;
}

// The records of an owed close whose run another act ended: that act
// audited the calls the run had out from their notes, so the records of
// allowed calls go; a denied call left no note, and its record is written
// as any other call's.
boost::asio::awaitable<void> write_denied_records(const AppState& state,
                                                  std::vector<records::ToolAuditRecord> records) {
  for (records::ToolAuditRecord& record : records) {
    if (record.decision == "allow") continue;
    // A failure is printed by the writer.
    (void)co_await write_tool_audit_record(state, std::move(record));
  }
}

// Retries the run's refused close after a back-off that doubles from a
// second to ten seconds, in a step of its session's queue while the run is
// current, until it is stored or another act ended the run. Holds the
// run's slot (when it has one) until then.
boost::asio::awaitable<void> retry_refused_close(AppState state, std::string session_id,
                                                 std::shared_ptr<SessionRunReservation> reservation,
                                                 OwedClose owed) {
  std::chrono::milliseconds delay = kOwedCloseFirstRetry;
  for (;;) {
    co_await sleep_for(delay);
    delay = std::min<std::chrono::milliseconds>(delay * 2, kOwedCloseLastRetry);
    Status stored;
    auto step = [&]() -> boost::asio::awaitable<void> {
      stored = co_await store_refused_close(state, session_id, owed, reservation.get());
    };
    if (reservation == nullptr) {
      co_await in_session_step(state, session_id, std::move(step));
    } else if (!co_await in_run_step(state, session_id, reservation->run_id(), std::move(step))) {
      co_await reservation->release();
      co_await write_denied_records(state, std::move(owed.records));
      co_return;
    }
    if (stored) co_return;
    log::warn("korvend_daemon::sessions::run", "an owed run close not stored",
              {{"session_id", session_id}, {"error", stored.error().message()}});
  }
}

}  // namespace

boost::asio::awaitable<Status> store_refused_close(const AppState& state,
                                                   const std::string& session_id,
                                                   const OwedClose& owed,
                                                   SessionRunReservation* reservation) {
  // The calls its run left noted out are answered and audited with it: one
  // whose record the run kept is answered with its outcome, any other as a
  // call that may have run.
  const std::string cause = owed.end.errors.empty() ? kCloseNotStored : owed.end.errors.front();
  store::ClosingDecision decide =
      [&](store::OpenStore& open) -> Result<std::vector<nlohmann::json>> {
    Result<bool> has_row = store::session_row_exists(open.conn, session_id);
    if (!has_row) return fail(std::move(has_row.error()));
    // The records of the calls that came back go to the chain whatever else
    // is stored; for a session deleted meanwhile, nothing else is.
    if (Status stored = append_tool_audit_chain(open, owed.records); !stored) {
      return fail(std::move(stored.error()));
    }
    if (!*has_row) return std::vector<nlohmann::json>{};
    Result<std::vector<store::CallOut>> calls =
        store::list_session_calls_out(open.conn, session_id);
    if (!calls) return fail(std::move(calls.error()));
    if (owed.own_calls) {
      std::erase_if(*calls, [&owed](const store::CallOut& call) {
        return std::find(owed.own_calls->begin(), owed.own_calls->end(), call.tool_call_id) ==
               owed.own_calls->end();
      });
    }
    if (!calls->empty()) {
      Result<NotedCallsSettled> settled = settle_noted_calls(open, session_id, *calls, cause);
      if (!settled) return fail(std::move(settled.error()));
    }
    return end_in_commit(open, session_id, owed.end, /*deleted=*/false);
  };
  BeforeBroadcast release = [reservation](bool stored) -> boost::asio::awaitable<void> {
    if (stored && reservation != nullptr) co_await reservation->release();
  };
  co_return co_await publish_closing_session_events(state, session_id, std::move(decide),
                                                    std::move(release), {});
}

boost::asio::awaitable<Status> close_in_step(const AppState& state, const std::string& session_id,
                                             SessionClosing closing) {
  const bool deleted = co_await is_session_deleted(state, session_id);
  if (closing.prepare) co_await closing.prepare(closing);
  SessionRunReservation* reservation = closing.reservation;
  // From here no cancel reaches the run: one the kill switch sent before
  // turns its end into an abort inside the commit, and one that comes after
  // finds no run to cancel (the kill switch does not count it).
  const bool cancelled = reservation != nullptr && co_await reservation->was_cancelled();
  if (cancelled && !closing.settlement) {
    // The run was stopped: no host is handed a call it queued. While this
    // run is current, every queued call of the session is one it or an
    // earlier run left, never a newer run's.
    std::string why = chat::kTurnAborted;
    const std::string may_have_run = may_have_run_answer(why);
    MayHaveRunAnswer answer = [&may_have_run](const std::string&) { return may_have_run; };
    closing.settlement =
        co_await settle_calls_out(state, session_id, {}, std::move(why), std::move(answer));
  }
  // What live followers get should nothing of the closing be stored: the
  // run's end as it stood before the commit. The session is owed that end,
  // stored later (store_refused_close).
  std::vector<nlohmann::json> unstored;
  chat::RunEnd told = closing.end;
  // A run the kill switch cancelled ends "aborted", as its commit says
  // (closing_writes), also when that commit is refused and owed.
  if (cancelled && told.done != chat::DoneStatus::kAborted) {
    told.done = chat::DoneStatus::kAborted;
    if (told.errors.empty()) told.errors.push_back(chat::kTurnAborted);
  }
  if (closing.closer == Closer::kRun) {
    // A run that holds calls stores them in this commit: without it, no
    // call waits.
    if (told.done == chat::DoneStatus::kPending && !closing.held_events.empty()) {
      told.done = chat::DoneStatus::kError;
      told.errors.push_back(
          chat::run_record_incomplete(chat::kHeldCallRecord, Error(kCloseNotStored)).message());
    }
    unstored = closing_events(session_id, told);
  }
  std::vector<records::ToolAuditRecord> records;
  if (closing.audits) records = closing.audits->take();
  store::ClosingDecision decide = [&](store::OpenStore& open) {
    return closing_writes(open, session_id, closing, records, cancelled, deleted);
  };
  // The slot is freed after the commit and before the events reach live
  // followers: one that reads the `done` finds the session free. A run
  // whose close was refused keeps it for the close's retry.
  const bool run_closes = closing.closer == Closer::kRun;
  BeforeBroadcast release = [reservation, run_closes](bool stored) -> boost::asio::awaitable<void> {
    // Between a run's closing commit (or its failure) and its events'
    // broadcast to followers, the release of its slot and the withdrawal
    // of its calls.
    if (run_closes) crash_point("close.committed");
    if (reservation != nullptr && (stored || !run_closes)) co_await reservation->release();
  };
  Status published = co_await publish_closing_session_events(
      state, session_id, std::move(decide), std::move(release), std::move(unstored));
  if (!published && closing.closer == Closer::kRun) {
    // Owed with the records of the calls it keeps, by a retry that holds
    // the run's slot: the retry stores them with the ending, and answers
    // the calls as their records say.
    std::shared_ptr<SessionRunReservation> kept;
    if (reservation != nullptr) {
      kept = std::make_shared<SessionRunReservation>(std::move(*reservation));
    }
    spawn(retry_refused_close(state, session_id, std::move(kept),
                              OwedClose{std::move(told), std::move(records), closing.own_calls}),
          "owed close retry");
  } else if (!published && closing.audits) {
    closing.audits->give_back(std::move(records));
  }
  // A run's calls go from the hosts' queues whatever was stored: nothing
  // waits for them any more. A closing from outside that stored nothing
  // leaves them to the run that still waits for them.
  if (closing.settlement && (published || closing.closer == Closer::kRun)) {
    co_await withdraw_settled_calls(state, session_id, *closing.settlement);
  }
  co_return published;
}

boost::asio::awaitable<Status> close_session_run(const AppState& state, std::string session_id,
                                                 SessionClosing closing) {
  Status closed;
  auto close = [&]() -> boost::asio::awaitable<void> {
    closed = co_await close_in_step(state, session_id, std::move(closing));
  };
  SessionRunReservation* reservation = closing.reservation;
  if (reservation == nullptr) {
    co_await in_session_step(state, session_id, std::move(close));
    co_return closed;
  }
  // A run another act ended stores nothing: that act stored its end.
  std::atomic<bool>* ended = closing.ended;
  if (!co_await in_run_step(state, session_id, reservation->run_id(), std::move(close))) {
    if (ended != nullptr) ended->store(true, std::memory_order_release);
    co_await reservation->release();
  }
  co_return closed;
}

}  // namespace korvend::daemon
