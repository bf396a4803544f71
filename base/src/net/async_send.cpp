#include "base/src/net/async_send.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "base/src/async/runtime.hpp"
#include "base/src/net/cancel_token.hpp"

namespace korvend::net {

namespace asio = boost::asio;

using Sent = std::expected<HttpResponse, HttpError>;

// The transfer races a watcher: the watcher ends when the caller is
// cancelled or the deadline passes (or when the transfer is over) and fires
// the transfer's token, which stops it at once. A slot handler of our own
// would not do: the blocking pool's completion handler takes the slot over.
asio::awaitable<Sent> send_async(const HttpClient& client, const HttpRequest& request,
                                 const BodyReader* reader, TransferDeadline* deadline) {
  CancelToken token;
  std::optional<Sent> sent;
  auto transfer = [&]() -> asio::awaitable<void> {
    // On the transfer pool: a model call can take minutes, and must not hold
    // a thread that store and file work wait for.
    auto job = [&] { return client.send(request, &token, reader); };
    sent.emplace(co_await run_transfer(job));
  };
  auto watch = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_at(deadline != nullptr ? deadline->at()
                                           : asio::steady_timer::time_point::max());
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      // The deadline may have been moved while the timer ran.
      if (TransferDeadline::Clock::now() >= deadline->at()) {
        deadline->mark_passed();
        break;
      }
    }
    token.cancel();
  };
  auto executor = co_await asio::this_coro::executor;
  auto [order, transfer_error, watch_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, transfer(), asio::deferred),
          asio::co_spawn(executor, watch(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)watch_error;
  bool stopped = !sent || (!*sent && sent->error().kind == TransportFailure::kCancelled);
  if (stopped && deadline != nullptr && deadline->passed()) {
    co_return std::unexpected(
        HttpError{TransportFailure::kTimeout, Error("the request's deadline passed")});
  }
  if (sent) co_return std::move(*sent);
  // The watcher ended first: cancelled before the transfer could start.
  if (order[0] == 1) {
    co_return std::unexpected(HttpError{TransportFailure::kCancelled, Error("request cancelled")});
  }
  std::string what = "the transfer ended without an answer";
  if (transfer_error) {
    try {
      std::rethrow_exception(transfer_error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  }
  co_return std::unexpected(HttpError{TransportFailure::kOther, Error(std::move(what))});
}

}  // namespace korvend::net
