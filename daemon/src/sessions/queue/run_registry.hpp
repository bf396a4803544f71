// The session run slot: at most one piece of work runs in a session at a
// time. A session's slot is its RunRegistry entry (RunKind::kSession),
// holding the run's id (its generation: sessions/queue/session_doors.hpp) and the
// sending end of its cancel signal.
//
// All functions may be called from any runtime thread; each holds one
// registry lock at a time, never across a store call. The AppState must
// outlive the awaits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "daemon/src/runs/service.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

// A held session run slot: the run's id and the receiving end of its cancel
// signal. Releasing it frees the slot (release() is called in a step of the
// session's queue, or by a run no longer current); a reservation dropped
// while it still holds the slot (its task ended early or was destroyed)
// releases the slot from a background task on the current runtime, in a
// step of its own that queues behind the session's steps, so that it never
// changes the slot in the middle of another step (the step that dropped it
// included). Dropped off any runtime thread (the process is ending) it
// releases nothing.
//
// Move-only; used by one task at a time.
class SessionRunReservation {
 public:
  SessionRunReservation(std::shared_ptr<SessionQueue> queue, std::shared_ptr<RunRegistry> runs,
                        std::string session_id, std::string run_id, RunCancelReceiver cancel);
  SessionRunReservation(SessionRunReservation&& other) noexcept;
  SessionRunReservation& operator=(SessionRunReservation&&) = delete;
  SessionRunReservation(const SessionRunReservation&) = delete;
  SessionRunReservation& operator=(const SessionRunReservation&) = delete;
  ~SessionRunReservation();

  const std::string& session_id() const { return session_id_; }
  const std::string& run_id() const { return run_id_; }
  // Completes when the run is cancelled: the signal was sent or its sending
  // end dropped.
  RunCancelReceiver& cancel() { return cancel_; }

  // Shuts the run off from cancels and tells whether one reached it first:
  // takes its cancel sender out of the slot (the slot stays held) and keeps
  // it until the reservation goes. True when a cancel was sent or is on its
  // way, or the slot was already freed with a cancel received: the run
  // closes "aborted". False when no cancel came: none can come any more. A
  // closer calls it before its commit, so that whoever cancels counts the
  // run exactly when the run closes "aborted". The same sense as
  // cancel_session_run's: true means a cancel reached the run.
  boost::asio::awaitable<bool> was_cancelled();

  // Frees the slot now (release_session_run) and waits for it; afterwards the
  // reservation holds nothing.
  boost::asio::awaitable<void> release();

 private:
  std::shared_ptr<SessionQueue> queue_;
  std::shared_ptr<RunRegistry> runs_;  // null once released or moved from
  std::string session_id_;
  std::string run_id_;
  RunCancelReceiver cancel_;
  std::optional<RunCancelSender> kept_cancel_;  // taken by was_cancelled
};

// The answer for a session that already runs something: the id of the run
// that holds its slot.
using SessionBusy = RunBusy;

// Takes the session's slot with a new run id, cancel signal and completion
// flag, or answers busy with the holder's run id.
boost::asio::awaitable<std::variant<SessionRunReservation, SessionBusy>> reserve_session_run(
    const AppState& state, std::string session_id);

// Frees the slot when it is still held by `run_id` (dropping its cancel
// sender) and then fires its completion flag; a slot held by another run is
// left as it is.
boost::asio::awaitable<void> release_session_run(const AppState& state, std::string session_id,
                                                 std::string run_id);

// Takes the cancel sender out of the session's slot (the entry stays) and
// fires it. True when a run was still listening: the cancel reached it (as
// SessionRunReservation::was_cancelled then says on the run's side). False
// without an entry, with the sender already taken (a cancel was sent, or the
// run's closer shut cancels out), or when the run no longer listened. Mind
// that send_cancel_signal answers the other way round.
boost::asio::awaitable<bool> cancel_session_run(const AppState& state, std::string session_id);

// True when the session was deleted since start-up.
boost::asio::awaitable<bool> is_session_deleted(const AppState& state, std::string session_id);

}  // namespace korvend::daemon
