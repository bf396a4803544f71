/*
 * Keeps one run slot per session in two maps under separate locks: the active run with its cancel
 * sender, and the signal that tells waiters the run is over. Reserving fills both and hands out a
 * move-only reservation; releasing, explicitly or from its destructor, empties both and fires the
 * signal. Cancelling only notifies the run, which keeps its slot until it is released.
 */
#include "daemon/src/sessions/run_registry.hpp"

#include "base/src/async/runtime.hpp"
#include "base/src/ids.hpp"
#include "daemon/src/sessions/service.hpp"

namespace korvend::daemon {

namespace {

// Owns its copy of the state: a detached task outlives its spawner.
boost::asio::awaitable<void> release_in_background(AppState state, std::string session_id,
                                                   std::string run_id) {
  co_await release_session_run(state, std::move(session_id), std::move(run_id));
}

}  // namespace

std::string session_run_key(std::string_view session_id) {
  std::string key(kSessionRunPrefix);
  key += session_id;
  return key;
}

SessionRunReservation::SessionRunReservation(AppState state, std::string session_id,
                                             std::string run_id, RunCancelReceiver cancel)
    : state_(std::move(state)),
      session_id_(std::move(session_id)),
      run_id_(std::move(run_id)),
      cancel_(std::move(cancel)) {}

// A moved-from optional still holds a value, so the exchange must empty it; otherwise the source's
// destructor would release the slot this object now owns.
SessionRunReservation::SessionRunReservation(SessionRunReservation&& other) noexcept
    : state_(std::exchange(other.state_, std::nullopt)),
      session_id_(std::move(other.session_id_)),
      run_id_(std::move(other.run_id_)),
      cancel_(std::move(other.cancel_)) {}

SessionRunReservation::~SessionRunReservation() {
  if (!state_) return;
  if (Runtime* runtime = Runtime::current()) {
    // A destructor cannot await, so the release is spawned with its own copies of the ids, as this
    // object is gone before the task ends.
    runtime->spawn(release_in_background(std::move(*state_), session_id_, run_id_),
                   "session run release");
  }
}

boost::asio::awaitable<void> SessionRunReservation::release() {
  if (!state_) co_return;
  AppState state = std::move(*state_);
  // Emptied before the await, so that the destructor or a second release() finds nothing left to
  // free.
  state_.reset();
  co_await release_session_run(state, session_id_, run_id_);
}

boost::asio::awaitable<std::variant<SessionRunReservation, SessionBusy>> reserve_session_run(
    const AppState& state, std::string session_id) {
  std::string key = session_run_key(session_id);
  std::string run_id = uuid_v4();
  auto [sender, receiver] = make_oneshot<RunCancel>();
  {
    auto runs = co_await state.sessions->active_runs.lock();
    // Returns before the signals are touched: a refused caller must not replace the signal that
    // waits on the current holder.
    if (auto it = runs->find(key); it != runs->end()) co_return SessionBusy{it->second.run_id};
    runs->emplace(key, ActiveRun{run_id, std::move(sender)});
  }
  {
    auto signals = co_await state.sessions->run_signals.lock();
    signals->insert_or_assign(key, CancelSignal());
  }
  co_return SessionRunReservation(state, std::move(session_id), std::move(run_id),
                                  std::move(receiver));
}

boost::asio::awaitable<void> release_session_run(const AppState& state, std::string session_id,
                                                 std::string run_id) {
  std::string key = session_run_key(session_id);
  {
    auto runs = co_await state.sessions->active_runs.lock();
    // Comparing run ids makes a late or repeated release harmless to a successor: if run A was
    // released and B reserved the key, A's second release stops here.
    auto it = runs->find(key);
    // Another run's slot (or none) is not ours to free, nor its signal.
    if (it == runs->end() || it->second.run_id != run_id) co_return;
    runs->erase(it);
  }
  std::optional<CancelSignal> finished;
  {
    auto signals = co_await state.sessions->run_signals.lock();
    if (auto it = signals->find(key); it != signals->end()) {
      finished = std::move(it->second);
      signals->erase(it);
    }
  }
  // Fired after the slot is erased and with no registry lock held, so a woken waiter does not find
  // this run still in the slot.
  if (finished) finished->cancel();
}

boost::asio::awaitable<bool> cancel_session_run(const AppState& state, std::string session_id) {
  std::string key = session_run_key(session_id);
  auto runs = co_await state.sessions->active_runs.lock();
  auto it = runs->find(key);
  if (it == runs->end() || !it->second.cancel) co_return false;
  RunCancelSender sender = std::move(*it->second.cancel);
  // Moving out of the optional leaves it engaged, so the reset is what makes a second cancel
  // answer false above.
  it->second.cancel.reset();
  co_return !send_cancel_signal(std::move(sender));
}

boost::asio::awaitable<bool> is_session_deleted(const AppState& state, std::string session_id) {
  auto deleted = co_await state.sessions->deleted_sessions.lock();
  co_return deleted->contains(session_id);
}

}  // namespace korvend::daemon
