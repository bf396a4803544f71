// A one-way cancellation flag for blocking HTTP transfers and the pauses
// between their attempts. Cancelling wakes every waiting pause at once and
// runs the wake-up hooks of the transfers in flight, so a transfer stops
// promptly instead of at its next progress tick.
//
// Thread-safe: cancel() may be called from any thread, any number of times.
// Hooks run on the cancelling thread under the token's lock: they must not
// block or call back into the token.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace korvend::net {

class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  void cancel();
  bool is_cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Sleeps for `duration` unless cancelled first; true when the whole time
  // passed without cancellation.
  bool wait_for(std::chrono::nanoseconds duration) const;

  // Runs `hook` when the token is cancelled (at once when it already is)
  // while the returned registration lives.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();

   private:
    friend class CancelToken;
    Registration(const CancelToken* token, uint64_t id) : token_(token), id_(id) {}
    const CancelToken* token_ = nullptr;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> hook) const;

 private:
  void unregister(uint64_t id) const;

  std::atomic<bool> cancelled_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;
  mutable std::map<uint64_t, std::function<void()>> hooks_;
  mutable uint64_t next_id_ = 1;
};

}  // namespace korvend::net
