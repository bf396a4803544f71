// Sending one HTTP request from a coroutine: the transfer runs on the
// caller's own event loop, which waits for its sockets beside everything
// else it serves, so a model call that lasts minutes holds no thread, and
// the answer's body reaches the caller's BodyReader on the caller's thread
// without a hand-off. The executor must be run by one thread (the runtime's
// workers are). Cancelling the awaiting coroutine (for example through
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
// the transfer runs (a body reader moves it when it learns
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

// Sends `request` with `client` from the calling coroutine's executor. A
// body reader must not block: it runs on that executor. A cancelled caller
// gets kCancelled; a transfer stopped by `deadline` gets kTimeout (also when
// its head had already arrived: the caller's reader knows how far it got).
// Nothing throws.
boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send_async(
    const HttpClient& client, const HttpRequest& request, const BodyReader* reader = nullptr,
    TransferDeadline* deadline = nullptr);

}  // namespace korvend::net
