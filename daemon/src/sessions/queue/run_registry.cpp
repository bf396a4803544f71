/*
 * Ties a session's run slot to the lifetime of a SessionRunReservation. reserve_session_run
 * registers the slot and passes on the ticket's run id and cancel receiver; an awaited release()
 * frees it, or else the destructor spawns a task that does so in a queue step. A non-null `runs_`
 * marks the reservation that still owes the release, so moving or exchanging it away hands that
 * duty over.
 */
#include "daemon/src/sessions/queue/run_registry.hpp"

#include <utility>

#include "base/src/async/runtime.hpp"
#include "daemon/src/sessions/queue/service.hpp"
#include "daemon/src/sessions/queue/session_queue.hpp"

namespace korvend::daemon {

namespace {

RunKey session_slot(std::string session_id) {
  return RunKey{RunKind::kSession, std::move(session_id)};
}

// Frees the slot in a step of the session's queue, as every change of a
// session is made: no step sees it freed halfway through. Owns its share of
// the queue and the registry: a detached task outlives its spawner.
boost::asio::awaitable<void> release_in_step(std::shared_ptr<SessionQueue> queue,
                                             std::shared_ptr<RunRegistry> runs,
                                             std::string session_id, std::string run_id) {
  // `turn` lives until the coroutine ends, so the release completes inside the step. The id is not
  // moved yet because the next line needs it.
  SessionQueue::Turn turn = co_await queue->enter(session_id);
  co_await runs->release(session_slot(std::move(session_id)), std::move(run_id));
}

}  // namespace

SessionRunReservation::SessionRunReservation(std::shared_ptr<SessionQueue> queue,
                                             std::shared_ptr<RunRegistry> runs,
                                             std::string session_id, std::string run_id,
                                             RunCancelReceiver cancel)
    : queue_(std::move(queue)),
      runs_(std::move(runs)),
      session_id_(std::move(session_id)),
      run_id_(std::move(run_id)),
      cancel_(std::move(cancel)) {}

// The source is left with a null `runs_`, so its destructor returns early and only the new object
// frees the slot.
SessionRunReservation::SessionRunReservation(SessionRunReservation&& other) noexcept
    : queue_(std::move(other.queue_)),
      runs_(std::exchange(other.runs_, nullptr)),
      session_id_(std::move(other.session_id_)),
      run_id_(std::move(other.run_id_)),
      cancel_(std::move(other.cancel_)),
      kept_cancel_(std::move(other.kept_cancel_)) {}

SessionRunReservation::~SessionRunReservation() {
  if (!runs_) return;
  // A destructor cannot await, so the release is spawned; the task owns its arguments and does not
  // touch this object again.
  if (Runtime* runtime = Runtime::current()) {
    runtime->spawn(release_in_step(std::move(queue_), std::move(runs_), session_id_, run_id_),
                   "session run release");
  }
}

boost::asio::awaitable<bool> SessionRunReservation::was_cancelled() {
  // A kept sender means an earlier call already shut cancels out. Asking the registry again would
  // find no sender and wrongly read as a cancel.
  if (kept_cancel_) co_return false;
  if (!runs_) co_return cancel_.is_complete();
  // The sender must be stored, not dropped: dropping it would complete the receiver, which the run
  // sees as a cancel. Getting none back means that a cancel took it first.
  kept_cancel_ = co_await runs_->take_cancel(session_slot(session_id_), run_id_);
  co_return !kept_cancel_.has_value();
}

boost::asio::awaitable<void> SessionRunReservation::release() {
  if (!runs_) co_return;
  // Cleared before the await, so the destructor does not release a second time; the local pointer
  // keeps the registry alive meanwhile.
  std::shared_ptr<RunRegistry> runs = std::exchange(runs_, nullptr);
  co_await runs->release(session_slot(session_id_), run_id_);
}

boost::asio::awaitable<std::variant<SessionRunReservation, SessionBusy>> reserve_session_run(
    const AppState& state, std::string session_id) {
  std::variant<RunTicket, RunBusy> taken =
      co_await state.runs->try_register(session_slot(session_id));
  if (auto* busy = std::get_if<RunBusy>(&taken)) co_return std::move(*busy);
  RunTicket& ticket = std::get<RunTicket>(taken);
  // The reservation shares ownership of the queue and the registry, so its later release does not
  // depend on `state`.
  co_return SessionRunReservation(state.session_queue, state.runs, std::move(session_id),
                                  std::move(ticket.run_id), std::move(ticket.cancel));
}

boost::asio::awaitable<void> release_session_run(const AppState& state, std::string session_id,
                                                 std::string run_id) {
  co_await state.runs->release(session_slot(std::move(session_id)), std::move(run_id));
}

boost::asio::awaitable<bool> cancel_session_run(const AppState& state, std::string session_id) {
  co_return co_await state.runs->cancel(session_slot(std::move(session_id)));
}

boost::asio::awaitable<bool> is_session_deleted(const AppState& state, std::string session_id) {
  co_return co_await state.sessions->is_deleted(std::move(session_id));
}

}  // namespace korvend::daemon
