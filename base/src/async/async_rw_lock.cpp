#include "base/src/async/async_rw_lock.hpp"

namespace korvend {

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void AsyncRwLock::ReadGuard::unlock() {
  if (lock_ != nullptr) std::exchange(lock_, nullptr)->release_read();
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void AsyncRwLock::WriteGuard::unlock() {
  if (lock_ != nullptr) std::exchange(lock_, nullptr)->release_write();
}

bool AsyncRwLock::take_read_if_free() {
  if (writer_ || waiting_writers_.size() > 0) return false;
  ++readers_;
  return true;
}

bool AsyncRwLock::take_write_if_free() {
  if (writer_ || readers_ > 0 || waiting_writers_.size() > 0) return false;
  writer_ = true;
  return true;
}

boost::asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  // A woken reader was counted in readers_ by hand_over().
  co_await async_internal::wait_until_ready(mu_, waiting_readers_,
                                            [this] { return take_read_if_free(); });
  co_return ReadGuard(this);
}

boost::asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  // A woken writer was given writer_ by hand_over().
  co_await async_internal::wait_until_ready(mu_, waiting_writers_,
                                            [this] { return take_write_if_free(); });
  co_return WriteGuard(this);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lock(mu_);
  if (!take_read_if_free()) return std::nullopt;
  return ReadGuard(this);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(mu_);
  if (!take_write_if_free()) return std::nullopt;
  return WriteGuard(this);
}

void AsyncRwLock::release_read() {
  std::lock_guard lock(mu_);
  if (--readers_ == 0) hand_over();
}

void AsyncRwLock::release_write() {
  std::lock_guard lock(mu_);
  writer_ = false;
  // Readers that queued behind this writer go first, so that a steady flow
  // of writers cannot starve them.
  readers_ += waiting_readers_.wake_all();
  if (readers_ == 0) hand_over();
}

void AsyncRwLock::hand_over() {
  if (waiting_writers_.wake_one()) {
    writer_ = true;
    return;
  }
  // No writer waits (any that did were cancelled): readers held back for
  // them may enter.
  readers_ += waiting_readers_.wake_all();
}

}  // namespace korvend
