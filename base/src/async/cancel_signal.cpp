#include "base/src/async/cancel_signal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

namespace korvend {

CancelSignal::CancelSignal() : shared_(std::make_shared<Shared>()) {}

void CancelSignal::cancel() const {
  std::lock_guard lock(shared_->mu);
  if (shared_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
  shared_->waiters.wake_all();
}

boost::asio::awaitable<void> CancelSignal::cancelled_on(std::shared_ptr<Shared> shared) {
  Shared* s = shared.get();
  co_await async_internal::wait_until_ready(
      s->mu, s->waiters, [s] { return s->cancelled.load(std::memory_order_acquire); });
}

boost::asio::awaitable<bool> CancelSignal::race(CancelSignal signal,
                                                boost::asio::awaitable<void> task) {
  namespace asio = boost::asio;
  if (signal.is_cancelled()) co_return false;
  auto executor = co_await asio::this_coro::executor;
  // Not `||`: that waits for the first *successful* branch, so a task that
  // throws would leave the race waiting for the signal.
  auto [order, task_error, signal_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(task), asio::deferred),
          asio::co_spawn(executor, cancelled_on(signal.shared_), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (task_error) std::rethrow_exception(task_error);
    co_return true;
  }
  // The signal's wait fails only when the caller itself is being cancelled.
  if (signal_error) std::rethrow_exception(signal_error);
  co_return false;
}

}  // namespace korvend
