// CancelSignal: a one-way "stop now" flag that tasks can wait on, used to
// abort runs.
//
// Copies share one flag. cancel() sets it for good and wakes every task in
// cancelled(). Racing a piece of work against the signal:
//
//   std::optional<Reply> reply = co_await signal.until_cancelled(call_model(request));
//   if (!reply) co_return;  // cancelled: call_model was interrupted and has ended
//
// until_cancelled() returns the task's result when the task finishes first.
// When the signal fires first, the task is cancelled through Asio's
// cancellation (its pending wait ends with operation_aborted), the call waits
// until the task has ended, and returns nothing, whatever the task did on its
// way out. An exception from a task that finished first is rethrown. The task
// runs on the caller's executor, which must be a strand when the executor
// has several threads (every task of Runtime::spawn runs on a worker's
// single-threaded io_context).
//
// Thread-safety: all members may be called from any thread, on any copy. A
// task waiting in cancelled() keeps the flag alive; it must be reachable by
// whoever is to cancel it.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/src/async/race.hpp"
#include "base/src/async/wait_queue.hpp"

namespace korvend {

class CancelSignal {
 public:
  CancelSignal();

  void cancel() const;
  bool is_cancelled() const { return shared_->cancelled.load(std::memory_order_acquire); }

  // Returns once the signal has fired (at once when it already has).
  boost::asio::awaitable<void> cancelled() const { return cancelled_on(shared_); }

  // Runs `task` unless the signal fires first; see above. Nothing (false for
  // a task without result) when cancelled; the task is not even started when
  // the signal has already fired.
  template <class T>
  boost::asio::awaitable<std::optional<T>> until_cancelled(boost::asio::awaitable<T> task) const {
    return race_for_value<T>(*this, std::move(task));
  }
  boost::asio::awaitable<bool> until_cancelled(boost::asio::awaitable<void> task) const {
    return race(*this, std::move(task));
  }

 private:
  struct Shared {
    std::mutex mu;
    std::atomic<bool> cancelled{false};
    async_internal::WaitQueue waiters;
  };

  static boost::asio::awaitable<void> cancelled_on(std::shared_ptr<Shared> shared);

  static boost::asio::awaitable<bool> race(CancelSignal signal, boost::asio::awaitable<void> task);

  // Takes the signal by value, so the caller's copy need not outlive the race.
  template <class T>
  static boost::asio::awaitable<std::optional<T>> race_for_value(CancelSignal signal,
                                                                 boost::asio::awaitable<T> task) {
    if (signal.is_cancelled()) co_return std::nullopt;
    co_return co_await async_internal::value_before_stop(std::move(task),
                                                         cancelled_on(signal.shared_));
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace korvend
