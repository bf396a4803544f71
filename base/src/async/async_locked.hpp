// AsyncLocked<T>: a value reachable only through an AsyncMutex, for the
// daemon's shared registries ("async-locked map", "async-locked set").
//
//   AsyncLocked<std::map<std::string, Entry>> runs;
//   auto map = co_await runs.lock();   // suspends while another task holds it
//   map->emplace(key, entry);          // the guard may be held across co_await
//
// Thread-safety: lock() and try_lock() may be called from any thread; the
// value is only touched through a Guard, one holder at a time, in the order
// the holders asked for it. The AsyncLocked must outlive its guards.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>

#include "base/src/async/async_mutex.hpp"

namespace korvend {

template <class T>
class AsyncLocked {
 public:
  // Access to the value while the lock is held. Move-only.
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class AsyncLocked;
    Guard(AsyncMutex::Guard lock, T* value) : lock_(std::move(lock)), value_(value) {}
    AsyncMutex::Guard lock_;
    T* value_;
  };

  AsyncLocked() = default;
  template <class... Args>
  explicit AsyncLocked(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncLocked(const AsyncLocked&) = delete;
  AsyncLocked& operator=(const AsyncLocked&) = delete;

  boost::asio::awaitable<Guard> lock() {
    AsyncMutex::Guard guard = co_await mutex_.lock();
    co_return Guard(std::move(guard), &value_);
  }

  std::optional<Guard> try_lock() {
    std::optional<AsyncMutex::Guard> guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    return Guard(std::move(*guard), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace korvend
