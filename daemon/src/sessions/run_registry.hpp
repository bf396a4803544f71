// The session run slot: at most one piece of work runs in a session at a
// time. A session's slot is its entry "sess_" + id in `active_runs`, holding
// the run's id and the sending end of its cancel signal; beside it,
// `run_signals` holds a completion signal that fires when the slot is
// released (deletion waits on it).
//
// All functions may be called from any runtime thread; each holds one
// registry lock at a time, never across a store call. The AppState must
// outlive the awaits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/src/sessions/run_cancel.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

// The key prefix of session runs in `active_runs` and `run_signals`.
inline constexpr std::string_view kSessionRunPrefix = "sess_";

// kSessionRunPrefix followed by the session id.
std::string session_run_key(std::string_view session_id);

// A held session run slot: the run's id and the receiving end of its cancel
// signal. Releasing it frees the slot; a reservation dropped while it still
// holds the slot (its task ended early or was destroyed) releases the slot
// from a background task on the current runtime. Dropped off any runtime
// thread (the process is ending) it releases nothing.
//
// Move-only; used by one task at a time.
class SessionRunReservation {
 public:
  SessionRunReservation(AppState state, std::string session_id, std::string run_id,
                        RunCancelReceiver cancel);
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

  // Frees the slot now (release_session_run) and waits for it; afterwards the
  // reservation holds nothing.
  boost::asio::awaitable<void> release();

 private:
  std::optional<AppState> state_;  // empty once released or moved from
  std::string session_id_;
  std::string run_id_;
  RunCancelReceiver cancel_;
};

// The answer for a session that already runs something: the id of the run
// that holds its slot.
struct SessionBusy {
  std::string run_id;
};

// Takes the session's slot with a new run id and cancel signal, or answers
// busy with the holder's run id. Also puts a fresh completion signal under
// the key (replacing any earlier one).
boost::asio::awaitable<std::variant<SessionRunReservation, SessionBusy>> reserve_session_run(
    const AppState& state, std::string session_id);

// Frees the slot when it is still held by `run_id` (dropping its cancel
// sender) and then fires and removes the completion signal; a slot held by
// another run is left as it is.
boost::asio::awaitable<void> release_session_run(const AppState& state, std::string session_id,
                                                 std::string run_id);

// Takes the cancel sender out of the session's slot (the entry stays) and
// fires it. Mind the sense, the inverse of send_cancel_signal: true when a
// run was still listening; false without an entry, with the sender already
// taken, or when the run no longer listened.
boost::asio::awaitable<bool> cancel_session_run(const AppState& state, std::string session_id);

// True when the session was deleted since start-up.
boost::asio::awaitable<bool> is_session_deleted(const AppState& state, std::string session_id);

}  // namespace korvend::daemon
