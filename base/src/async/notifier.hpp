// Notifier: a wake-up signal between tasks with a single stored permit.
//
// notify_one() wakes the oldest waiting task; when nobody waits it stores one
// permit instead (further calls do not stack), which the next wait consumes
// without suspending. A notification that finds its waiter cancelled goes to
// the next waiter or becomes the permit. wait_for/wait_until never lose one:
// when the notification lands as the time runs out they return true.
//
// To wait with a time limit use wait_for/wait_until rather than racing wait()
// with a timer through `||`: `||` keeps only the winner's result, so a
// notification taken by wait() just after the timer won would be dropped.
//
// Thread-safety: all members may be called from any thread. Not copyable;
// share it by reference or shared_ptr. Destroying it while tasks wait makes
// their wait throw operation_aborted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <mutex>

#include "base/src/async/wait_queue.hpp"

namespace korvend {

class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void notify_one();

  // Returns when notified (or at once, consuming the permit).
  boost::asio::awaitable<void> wait();
  // Returns true when notified, false when the time ran out first.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);
  boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  bool take_permit();

  std::mutex mu_;
  bool permit_ = false;
  async_internal::WaitQueue waiters_;
};

}  // namespace korvend
