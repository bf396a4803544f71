/*
 * Notifying wakes a queued waiter or else sets the permit, and the waits give the queue code a
 * predicate that takes it.
 */
#include "base/src/async/notifier.hpp"

namespace korvend {

void Notifier::notify_one() {
  std::lock_guard lock(mu_);
  // A woken waiter has consumed this notification; it keeps no permit.
  if (!waiters_.wake_one()) permit_ = true;
}

// Testing also consumes, so one permit lets a single wait through.
bool Notifier::take_permit() {
  if (!permit_) return false;
  permit_ = false;
  return true;
}

boost::asio::awaitable<void> Notifier::wait() {
  co_await async_internal::wait_until_ready(mu_, waiters_, [this] { return take_permit(); });
}

boost::asio::awaitable<bool> Notifier::wait_for(std::chrono::steady_clock::duration timeout) {
  // The timeout counts from when the coroutine starts running, not from the call to wait_for().
  co_return co_await wait_until(std::chrono::steady_clock::now() + timeout);
}

boost::asio::awaitable<bool> Notifier::wait_until(std::chrono::steady_clock::time_point deadline) {
  co_return co_await async_internal::wait_until_ready(
      mu_, waiters_, [this] { return take_permit(); }, deadline);
}

}  // namespace korvend
