// AsyncMutex: a mutual-exclusion lock for coroutines that may be held across
// co_await. Waiting for it suspends the task instead of blocking a thread.
//
// Fair: waiters get the lock in the order they started waiting; unlock hands
// it directly to the oldest waiter, so a newcomer never overtakes a queue.
// A lock() that is cancelled while waiting (for example the losing side of
// `||`) leaves the queue without taking the lock; if the lock was handed to
// it at the same moment, lock() completes normally and the Guard it returns
// releases it when dropped.
//
// Thread-safety: all members may be called from any thread. The Guard may be
// released on any thread. The mutex must outlive its guards; destroying it
// while coroutines wait makes their lock() throw operation_aborted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <optional>
#include <utility>

#include "base/src/async/wait_queue.hpp"

namespace korvend {

class AsyncMutex {
 public:
  // Holds the lock until destroyed or unlock()ed. Move-only.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    // Releases early; a no-op on an empty guard.
    void unlock();
    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  // The lock when it is free and nobody waits for it, else nothing.
  std::optional<Guard> try_lock();

 private:
  void release();
  bool take_if_free();

  std::mutex mu_;
  bool locked_ = false;
  async_internal::WaitQueue waiters_;
};

}  // namespace korvend
