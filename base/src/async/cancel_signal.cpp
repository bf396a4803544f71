/*
 * All copies share one flag and wait queue; a race tests the flag first, then runs the task
 * against a wait on it.
 */
#include "base/src/async/cancel_signal.hpp"

namespace korvend {

CancelSignal::CancelSignal() : shared_(std::make_shared<Shared>()) {}

void CancelSignal::cancel() const {
  std::lock_guard lock(shared_->mu);
  // Only the first call gets past this exchange to wake the queue.
  if (shared_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
  shared_->waiters.wake_all();
}

boost::asio::awaitable<void> CancelSignal::cancelled_on(std::shared_ptr<Shared> shared) {
  // The coroutine frame holds `shared`, so the raw pointer stays valid across the suspension.
  Shared* s = shared.get();
  co_await async_internal::wait_until_ready(
      s->mu, s->waiters, [s] { return s->cancelled.load(std::memory_order_acquire); });
}

boost::asio::awaitable<bool> CancelSignal::race(CancelSignal signal,
                                                boost::asio::awaitable<void> task) {
  if (signal.is_cancelled()) co_return false;
  co_return co_await async_internal::task_before_stop(std::move(task),
                                                      cancelled_on(signal.shared_));
}

}  // namespace korvend
