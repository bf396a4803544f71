#include "base/src/net/async_send.hpp"

#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <optional>

#include "base/src/net/curl_exchange.hpp"

namespace korvend::net {

namespace asio = boost::asio;

namespace {

using Sent = std::expected<HttpResponse, HttpError>;

// Drives one exchange through libcurl's socket interface on one event loop:
// libcurl says which sockets to watch for what and when to call it back, and
// every readiness or time-out is handed to curl_multi_socket_action. All of
// it runs on the executor it was made with, which one thread runs, so no
// lock is needed; the handlers hold the driver alive and do nothing once it
// has stopped.
class SocketDriver : public std::enable_shared_from_this<SocketDriver> {
 public:
  SocketDriver(asio::any_io_executor executor, CurlExchange& exchange)
      : executor_(executor), exchange_(exchange), timer_(executor), wake_(executor) {}
  SocketDriver(const SocketDriver&) = delete;
  SocketDriver& operator=(const SocketDriver&) = delete;
  // Every socket is libcurl's: none may be closed with its watch.
  ~SocketDriver() { forget_all(); }

  // Starts watching on `exchange_`'s multi handle; the callbacks it sets
  // stay until the exchange finishes.
  void attach() {
    CURLM* multi = exchange_.multi();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &SocketDriver::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &SocketDriver::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  // Stops for good without libcurl's help: used when the awaiting coroutine
  // is destroyed in mid-transfer (the runtime ending), so that removing the
  // handle afterwards calls nothing back here.
  void detach() {
    stop();
    forget_all();
    exchange_.detach_callbacks();
  }

  // Lets libcurl start the transfer right away.
  void kick() { act(CURL_SOCKET_TIMEOUT, 0); }

  // Until the transfer is over, the deadline passes or the caller is
  // cancelled. Ends with the driver stopped and the exchange finished; the
  // sockets it watched are forgotten as the exchange removes its handle.
  asio::awaitable<Sent> run(TransferDeadline* deadline) {
    bool cancelled = false;
    bool timed_out = false;
    bool waited = false;
    for (;;) {
      if (result_ || driver_error_) {
        // What the reader handed to the loop while the transfer ran is
        // handled before the caller goes on, as when the end comes through
        // the loop.
        if (!waited) co_await asio::post(executor_, asio::as_tuple(asio::use_awaitable));
        break;
      }
      waited = true;
      wake_.expires_at(deadline != nullptr ? deadline->at()
                                           : asio::steady_timer::time_point::max());
      auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (result_ || driver_error_) break;
      if (ec) {
        // Only a cancelled caller stops the wait before the transfer ends.
        cancelled = true;
        break;
      }
      // The deadline may have been moved while the timer ran.
      if (deadline != nullptr && TransferDeadline::Clock::now() >= deadline->at()) {
        deadline->mark_passed();
        timed_out = true;
        break;
      }
    }
    stop();
    if (timed_out) {
      exchange_.finish(CURLE_OK, true);
      co_return std::unexpected(
          HttpError{TransportFailure::kTimeout, Error("the request's deadline passed")});
    }
    if (cancelled) co_return exchange_.finish(CURLE_OK, true);
    if (driver_error_) co_return exchange_.finish(CURLE_OK, false, std::move(driver_error_));
    co_return exchange_.finish(*result_);
  }

 private:
  // One socket libcurl asked to watch. `generation` tells a handler whether
  // the watch it was started for is still the one of its socket.
  struct Watch {
    explicit Watch(const asio::any_io_executor& executor) : descriptor(executor) {}
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT
    bool reading = false;
    bool writing = false;
    std::uint64_t generation = 0;
  };

  static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    static_cast<SocketDriver*>(user)->watch(socket, what);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    static_cast<SocketDriver*>(user)->set_timer(timeout_ms);
    return 0;
  }

  void watch(curl_socket_t socket, int what) {
    if (what == CURL_POLL_REMOVE) {
      forget(socket);
      return;
    }
    auto found = watches_.find(socket);
    if (found == watches_.end()) {
      auto added = std::make_unique<Watch>(executor_);
      boost::system::error_code ec;
      added->descriptor.assign(socket, ec);
      if (ec) {
        fail(Error(fmt::format("watching a socket failed: {}", ec.message())));
        return;
      }
      added->generation = ++generations_;
      found = watches_.emplace(socket, std::move(added)).first;
    }
    found->second->wanted = what;
    arm(socket, *found->second);
  }

  // Stops watching `socket` without closing it: libcurl owns it.
  void forget(curl_socket_t socket) {
    auto found = watches_.find(socket);
    if (found == watches_.end()) return;
    found->second->descriptor.release();
    watches_.erase(found);
  }

  void forget_all() {
    for (auto& [socket, w] : watches_) w->descriptor.release();
    watches_.clear();
  }

  // Waits for what libcurl wants of `socket` and is not waited for yet. The
  // event loop reports a socket only when it becomes ready, and libcurl may
  // leave data unread, so a socket that is ready already is handed to
  // libcurl at once instead (no event can come in between: this thread runs
  // the loop).
  void arm(curl_socket_t socket, Watch& w) {
    short ready = 0;
    const bool want_read = (w.wanted & CURL_POLL_IN) != 0 && !w.reading;
    const bool want_write = (w.wanted & CURL_POLL_OUT) != 0 && !w.writing;
    if (!want_read && !want_write) return;
    pollfd probe{socket, static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0)),
                 0};
    if (::poll(&probe, 1, 0) > 0) ready = probe.revents;
    if (ready != 0) {
      int flags = 0;
      if ((ready & (POLLIN | POLLHUP)) != 0) flags |= CURL_CSELECT_IN;
      if ((ready & POLLOUT) != 0) flags |= CURL_CSELECT_OUT;
      if ((ready & (POLLERR | POLLNVAL)) != 0) flags |= CURL_CSELECT_ERR;
      asio::post(executor_,
                 [self = shared_from_this(), socket, flags] { self->act(socket, flags); });
      return;
    }
    if (want_read) start_wait(socket, w, asio::posix::stream_descriptor::wait_read);
    if (want_write) start_wait(socket, w, asio::posix::stream_descriptor::wait_write);
  }

  void start_wait(curl_socket_t socket, Watch& w, asio::posix::stream_descriptor::wait_type type) {
    const bool read = type == asio::posix::stream_descriptor::wait_read;
    (read ? w.reading : w.writing) = true;
    w.descriptor.async_wait(type, [self = shared_from_this(), socket, read,
                                   generation = w.generation](const boost::system::error_code& ec) {
      auto found = self->watches_.find(socket);
      if (found == self->watches_.end() || found->second->generation != generation) return;
      (read ? found->second->reading : found->second->writing) = false;
      if (self->stopped_ || ec == asio::error::operation_aborted) return;
      self->act(socket, ec ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
    });
  }

  void set_timer(long timeout_ms) {
    if (timeout_ms < 0) {
      timer_.cancel();
      return;
    }
    if (timeout_ms == 0) {
      // "At once": a timer would first wait for the loop's next turn of the
      // clock, which costs a few hundred microseconds here.
      timer_.cancel();
      asio::post(executor_, [self = shared_from_this()] { self->act(CURL_SOCKET_TIMEOUT, 0); });
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (self->stopped_ || ec == asio::error::operation_aborted) return;
      self->act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  // Lets libcurl work on `socket` (or its timers), then rearms the watches
  // it still wants and wakes the waiting coroutine once the transfer is over.
  void act(curl_socket_t socket, int flags) {
    if (stopped_) return;
    int running = 0;
    CURLMcode mc = curl_multi_socket_action(exchange_.multi(), socket, flags, &running);
    if (mc != CURLM_OK) {
      fail(Error(fmt::format("libcurl: {}", curl_multi_strerror(mc))));
      return;
    }
    if (std::optional<CURLcode> result = exchange_.done()) {
      result_ = *result;
      wake_.cancel();
      return;
    }
    if (stopped_) return;
    for (auto& [watched, w] : watches_) arm(watched, *w);
  }

  void fail(Error error) {
    if (!driver_error_) driver_error_ = std::move(error);
    wake_.cancel();
  }

  // Nothing runs for this transfer after this; the exchange then removes
  // its handle, which reports the sockets to forget.
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }

  asio::any_io_executor executor_;
  CurlExchange& exchange_;
  asio::steady_timer timer_;  // libcurl's own time-outs
  asio::steady_timer wake_;   // the waiting coroutine, until the deadline
  std::map<curl_socket_t, std::unique_ptr<Watch>> watches_;
  std::uint64_t generations_ = 0;
  bool stopped_ = false;
  std::optional<CURLcode> result_;
  std::optional<Error> driver_error_;
};

}  // namespace

asio::awaitable<Sent> send_async(const HttpClient& client, const HttpRequest& request,
                                 const BodyReader* reader, TransferDeadline* deadline) {
  auto started = CurlExchange::start(client, request, reader);
  if (!started) co_return std::unexpected(std::move(started.error()));
  // A caller cancelled already gets no transfer (and no wait, which would
  // throw).
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    co_return (*started)->finish(CURLE_OK, true);
  }
  std::unique_ptr<CurlExchange> exchange = std::move(*started);
  auto driver = std::make_shared<SocketDriver>(co_await asio::this_coro::executor, *exchange);
  // Runs before the driver and the exchange go, however the coroutine ends.
  struct Detach {
    SocketDriver& driver;
    ~Detach() { driver.detach(); }
  } detach{*driver};
  driver->attach();
  if (std::optional<Error> refused = exchange->add()) {
    co_return exchange->finish(CURLE_OK, false, std::move(refused));
  }
  // The request goes out now, before the loop turns to other work.
  driver->kick();
  co_return co_await driver->run(deadline);
}

}  // namespace korvend::net
