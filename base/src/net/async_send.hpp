// Sending one HTTP request from a coroutine of the shared runtime: the
// blocking transfer runs on the runtime's transfer pool (never the blocking
// pool that store and file work use) while the awaiting
// coroutine stays cancellable. Cancelling it (for example through
// CancelSignal::until_cancelled) stops the transfer at once; so does a
// TransferDeadline passing.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>

#include "base/src/net/http_client.hpp"

namespace korvend::net {

// A point in time by which a transfer must be over. It may be moved while
// the transfer runs, from any thread (a body reader moves it when it learns
// how long the rest of the answer may take).
class TransferDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TransferDeadline(Clock::time_point at) : at_(at.time_since_epoch().count()) {}
  TransferDeadline(const TransferDeadline&) = delete;
  TransferDeadline& operator=(const TransferDeadline&) = delete;

  Clock::time_point at() const {
    return Clock::time_point(Clock::duration(at_.load(std::memory_order_acquire)));
  }
  void move_to(Clock::time_point at) {
    at_.store(at.time_since_epoch().count(), std::memory_order_release);
  }
  // True once the deadline stopped a transfer.
  bool passed() const { return passed_.load(std::memory_order_acquire); }
  void mark_passed() { passed_.store(true, std::memory_order_release); }

 private:
  std::atomic<Clock::rep> at_;
  std::atomic<bool> passed_{false};
};

// Sends `request` with `client` on the transfer pool. A cancelled caller
// gets kCancelled; a transfer stopped by `deadline` gets kTimeout (also when
// its head had already arrived: the caller's reader knows how far it got).
// Nothing throws.
boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send_async(
    const HttpClient& client, const HttpRequest& request, const BodyReader* reader = nullptr,
    TransferDeadline* deadline = nullptr);

}  // namespace korvend::net
