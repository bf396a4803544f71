// AsyncRwLock: a readers/writer lock for coroutines that may be held across
// co_await.
//
// Many readers or one writer. Writer-preferring: once a writer waits, new
// readers queue behind it, so a stream of readers cannot starve writers.
// When a writer releases, every queued reader is let in together before the
// next writer, so writers cannot starve readers either. Writers among
// themselves are served in arrival order; the lock is handed over directly
// to the woken waiters. Cancellation of a waiting acquisition behaves as for
// AsyncMutex.
//
// Thread-safety: all members may be called from any thread; guards may be
// released on any thread. The lock must outlive its guards.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "base/src/async/wait_queue.hpp"

namespace korvend {

class AsyncRwLock {
 public:
  // Shared access until destroyed or unlock()ed. Move-only.
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ~ReadGuard() { unlock(); }
    void unlock();
    bool owns_lock() const { return lock_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_ = nullptr;
  };

  // Exclusive access until destroyed or unlock()ed. Move-only.
  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    ~WriteGuard() { unlock(); }
    void unlock();
    bool owns_lock() const { return lock_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_ = nullptr;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  bool take_read_if_free();
  bool take_write_if_free();
  void release_read();
  void release_write();
  // With no holder left, lets the next writer in, else every queued reader.
  void hand_over();

  std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  async_internal::WaitQueue waiting_readers_;
  async_internal::WaitQueue waiting_writers_;
};

}  // namespace korvend
