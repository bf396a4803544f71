#include "base/src/async/async_mutex.hpp"

namespace korvend {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release();
}

bool AsyncMutex::take_if_free() {
  // While anyone waits the lock is never free: release() hands it over.
  if (locked_) return false;
  locked_ = true;
  return true;
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // Woken waiters own the lock already (handed over by release()).
  co_await async_internal::wait_until_ready(mu_, waiters_, [this] { return take_if_free(); });
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (!take_if_free()) return std::nullopt;
  return Guard(this);
}

void AsyncMutex::release() {
  std::lock_guard lock(mu_);
  if (!waiters_.wake_one()) locked_ = false;
}

}  // namespace korvend
