#include "daemon/src/http/server.hpp"

#include <fcntl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <tuple>

#include "base/src/async/runtime.hpp"
#include "base/src/heap.hpp"
#include "daemon/src/http/connection.hpp"

namespace korvend::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(120);

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == asio::error::get_system_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

Request to_request(bhttp::request<bhttp::string_body>&& req) {
  Request out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  for (const auto& field : req) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = std::move(req.body());
  return out;
}

template <class Message>
void copy_headers(const Response& res, Message& msg) {
  for (const auto& [k, v] : res.headers) msg.insert(k, v);
}

// A connection's socket and the deadline of the I/O due on it. One timer per
// connection watches the deadline, which each request moves on, instead of a
// timer armed and cancelled around every read and write (two system calls a
// request). Used only on the connection's own thread.
class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Connection(tcp::socket s) : socket(std::move(s)), timer_(socket.get_executor()) {}

  tcp::socket socket;

  // I/O from now on must be done within `d`.
  void expires_after(Clock::duration d) {
    deadline_ = Clock::now() + d;
    // A later deadline is picked up when the timer wakes; an earlier one
    // wakes it now to wait for the new one.
    if (deadline_ < timer_.expiry()) {
      rearm_ = true;
      timer_.cancel();
    }
  }

  // No deadline, while the handler works or a stream is open.
  void expires_never() { deadline_ = Clock::time_point::max(); }

  // Returns once a deadline has passed, or when cancelled (the connection's
  // serving branch ended). Raced against serving, it ends the I/O that was
  // due, as a closed socket would.
  asio::awaitable<void> watch() {
    for (;;) {
      timer_.expires_at(deadline_);
      auto [ec] = co_await timer_.async_wait(asio::as_tuple(use_awaitable));
      asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
      if (ec) {
        if (!rearm_) co_return;
        rearm_ = false;
        continue;
      }
      if (Clock::now() >= deadline_) co_return;
    }
  }

 private:
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool rearm_ = false;
};

// The Connection field the transport adds to an answer: an HTTP/1.1 answer
// says when the connection closes, an HTTP/1.0 one when it stays open.
std::optional<std::string_view> connection_field(unsigned version, bool keep_alive) {
  if (version < 11)
    return keep_alive ? std::optional<std::string_view>("keep-alive") : std::nullopt;
  return keep_alive ? std::nullopt : std::optional<std::string_view>("close");
}

void append_field(std::string& head, std::string_view name, std::string_view value) {
  head += name;
  head += ": ";
  head += value;
  head += "\r\n";
}

// An answer's head: the status line, the handler's fields in their order,
// then the Connection and Content-Length fields the transport adds (the
// length first for a HEAD answer).
std::string answer_head(int status, unsigned version, const Headers& headers, bool keep_alive,
                        std::optional<size_t> content_length, bool head_request) {
  std::string head;
  head.reserve(160 + 32 * headers.size());
  head += "HTTP/";
  head += std::to_string(version / 10);
  head += '.';
  head += std::to_string(version % 10);
  head += ' ';
  head += std::to_string(status);
  head += ' ';
  head += bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  head += "\r\n";
  for (const auto& [name, value] : headers) append_field(head, name, value);
  std::optional<std::string_view> connection = connection_field(version, keep_alive);
  const std::string length = content_length ? std::to_string(*content_length) : std::string();
  if (head_request) {
    if (content_length) append_field(head, "Content-Length", length);
    if (connection) append_field(head, "Connection", *connection);
  } else {
    if (connection) append_field(head, "Connection", *connection);
    if (content_length) append_field(head, "Content-Length", length);
  }
  head += "\r\n";
  return head;
}

// Writes a whole answer, head and body, in one gather write.
asio::awaitable<boost::system::error_code> write_answer(tcp::socket& socket, std::string head,
                                                        std::string_view body) {
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
  auto [ec, n] = co_await asio::async_write(socket, buffers, asio::as_tuple(use_awaitable));
  co_return ec;
}

// Writes `buffers` whole: first at once, as far as the socket (in
// non-blocking mode) takes them without waiting, then the rest through an
// asynchronous write. A stream's frames nearly always fit the socket's send
// buffer, and a write done at once needs no operation object and no
// completion posted back through the scheduler, once per frame and stream.
template <class Buffers>
asio::awaitable<boost::system::error_code> write_soon(tcp::socket& socket, const Buffers& buffers) {
  boost::system::error_code ec;
  const std::size_t written = socket.write_some(buffers, ec);
  if (!ec && written == beast::buffer_bytes(buffers)) co_return ec;
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(written);
  std::tie(ec, std::ignore) =
      co_await asio::async_write(socket, rest, asio::as_tuple(use_awaitable));
  co_return ec;
}

// Sends a streamed body's chunks over `socket` (in non-blocking mode) until
// the body ends or the client goes away: as chunks to an HTTP/1.1 client; to
// an HTTP/1.0 client, which knows no chunked coding, as plain bytes ended by
// closing the connection.
asio::awaitable<void> pump_stream(tcp::socket& socket, const Response& res, bool chunked) {
  auto pump = [&]() -> asio::awaitable<void> {
    for (;;) {
      std::optional<std::string> chunk;
      try {
        chunk = co_await res.stream->next();
      } catch (const boost::system::system_error& e) {
        // Cancelled because the client went away: the other branch won.
        if (e.code() == asio::error::operation_aborted) throw;
        std::fprintf(stderr, "korvend event stream failed: %s\n", e.what());
        co_return;
      } catch (const std::exception& e) {
        // A failing stream ends the response instead of leaving it open.
        std::fprintf(stderr, "korvend event stream failed: %s\n", e.what());
        co_return;
      }
      if (!chunk) break;
      if (chunk->empty()) continue;
      boost::system::error_code wec;
      if (chunked) {
        wec = co_await write_soon(socket, bhttp::make_chunk(asio::buffer(*chunk)));
      } else {
        wec = co_await write_soon(socket, asio::buffer(*chunk));
      }
      if (wec) co_return;
    }
    if (chunked) {
      co_await asio::async_write(socket, bhttp::make_chunk_last(), asio::as_tuple(use_awaitable));
    }
  };
  // The client sends nothing more on a stream; any read completing means it
  // closed the connection (or misbehaved), and the stream ends at once.
  auto watch = [&]() -> asio::awaitable<void> {
    char byte;
    for (;;) {
      auto [rec, n] =
          co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(use_awaitable));
      if (rec) co_return;
    }
  };
  co_await (pump() || watch());
}

// Writes a streamed answer: its head from the connection's worker, then the
// body from a stream worker of the runtime (see Runtime), while the socket
// stays with the connection's worker, which only watches it for the rest of
// the connection (the stream's writes are done at once from the stream
// worker; only a write the socket cannot take at once, or the client
// closing, completes through the connection's worker). Without a runtime,
// the body is written from here too.
asio::awaitable<void> write_stream(Connection& connection, const Response& res, unsigned version) {
  tcp::socket& stream = connection.socket;
  const bool chunked = version >= 11;
  bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(res.status), version};
  copy_headers(res, head);
  if (chunked) head.chunked(true);
  head.keep_alive(false);
  connection.expires_never();
  bhttp::response_serializer<bhttp::empty_body> sr{head};
  auto [ec, hn] = co_await bhttp::async_write_header(stream, sr, asio::as_tuple(use_awaitable));
  if (ec) co_return;
  // The connection ends with the stream, so nothing after it relies on
  // blocking writes.
  stream.non_blocking(true, ec);
  if (ec) co_return;
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) {
    co_await pump_stream(stream, res, chunked);
    co_return;
  }
  co_await asio::co_spawn(runtime->next_stream_io_context(), pump_stream(stream, res, chunked),
                          use_awaitable);
}

// What to do after reading a request failed.
struct ReadFailure {
  enum Kind {
    kClose,        // the client went away or was idle too long: nothing to answer
    kReject,       // answer `status` without asking the handler, then close
    kBodyTooLarge  // hand the head to the handler, marked too large, then close
  } kind = kClose;
  int status = 0;
};

ReadFailure classify_read_failure(const boost::system::error_code& ec,
                                  const bhttp::request_parser<bhttp::string_body>& parser) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return {};
  switch (static_cast<bhttp::error>(ec.value())) {
    case bhttp::error::body_limit:
      return {ReadFailure::kBodyTooLarge, 413};
    case bhttp::error::header_limit:
      return {ReadFailure::kReject, 431};
    case bhttp::error::buffer_overflow:
      // The read buffer holds what is not parsed yet: an over-long head, or
      // an over-long chunk line or trailer of the body.
      return {ReadFailure::kReject, parser.is_header_done() ? 413 : 431};
    case bhttp::error::bad_line_ending:
    case bhttp::error::bad_method:
    case bhttp::error::bad_target:
    case bhttp::error::bad_version:
    case bhttp::error::bad_field:
    case bhttp::error::bad_value:
    case bhttp::error::bad_content_length:
    case bhttp::error::bad_transfer_encoding:
    case bhttp::error::bad_chunk:
    case bhttp::error::bad_chunk_extension:
    case bhttp::error::bad_obs_fold:
    case bhttp::error::multiple_content_length:
      return {ReadFailure::kReject, 400};
    default:
      return {};
  }
}

bool expects_continue(const bhttp::request<bhttp::string_body>& req) {
  if (req.version() < 11) return false;
  auto it = req.find(bhttp::field::expect);
  return it != req.end() && beast::iequals(it->value(), "100-continue");
}

// Closes after an answer while the client may still be sending: stops
// sending, then reads and drops what arrives for a short while, so the
// close does not reset the connection before the client has read the answer.
asio::awaitable<void> linger_close(Connection& connection) {
  tcp::socket& stream = connection.socket;
  boost::system::error_code ignored;
  stream.shutdown(tcp::socket::shutdown_send, ignored);
  connection.expires_after(std::chrono::seconds(2));
  std::array<char, 16384> sink;
  for (size_t drained = 0; drained < 64 * kMaxBodyBytes;) {
    auto [rec, n] =
        co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(use_awaitable));
    if (rec) break;
    drained += n;
  }
}

// The handler's answer; an exception out of it becomes a 500 and a line on
// standard error, never a dropped connection.
asio::awaitable<Response> answer(const Handler& handler, Request request) {
  const std::string method = request.method;
  const std::string path(request.path());
  std::string failure;
  try {
    co_return co_await handler(std::move(request));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  std::fprintf(stderr, "korvend request %s %s failed: %s\n", method.c_str(), path.c_str(),
               failure.c_str());
  co_return Response::json_text(500, R"({"error":"internal error","ok":false})");
}

// Serves the connection's requests one after the other until it closes.
asio::awaitable<void> serve_requests(Connection& connection, const Handler& handler) {
  tcp::socket& stream = connection.socket;
  // Everything one request may hold unparsed at a time (its head, a chunk
  // line with its extensions, its trailer) must fit in this buffer, which
  // bounds the memory of a connection besides its body.
  beast::flat_buffer buffer(kMaxHeadBytes);
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(kMaxBodyBytes);
    parser.header_limit(kMaxHeadBytes);
    connection.expires_after(kIdleTimeout);
    auto [ec, n] =
        co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(use_awaitable));
    if (!ec && !parser.is_done()) {
      if (expects_continue(parser.get())) {
        bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, 11};
        auto [wec, wn] = co_await bhttp::async_write(stream, go_on, asio::as_tuple(use_awaitable));
        if (wec) co_return;
      }
      std::tie(ec, n) =
          co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
    }
    ReadFailure failure;
    if (ec) {
      failure = classify_read_failure(ec, parser);
      // A refused request may have filled the head buffer or part of a
      // body; many of them at once leave the heap large.
      if (failure.kind != ReadFailure::kClose) release_free_heap_soon();
      if (failure.kind == ReadFailure::kClose) co_return;
      if (failure.kind == ReadFailure::kReject) {
        Response rejection =
            failure.status == 413 ? body_too_large_rejection() : Response::empty(failure.status);
        boost::system::error_code wec = co_await write_answer(
            stream,
            answer_head(failure.status, 11, rejection.headers, false, rejection.body.size(), false),
            rejection.body);
        if (!wec) co_await linger_close(connection);
        co_return;
      }
    }
    // A body over the limit is not read; the request goes through without
    // it, so the authentication check answers first and a body reader
    // answers 413.
    const bool too_large = failure.kind == ReadFailure::kBodyTooLarge;

    bhttp::request<bhttp::string_body> breq = parser.release();
    const unsigned version = breq.version();
    const bool keep_alive = breq.keep_alive() && !too_large;
    const bool head_request = breq.method() == bhttp::verb::head;
    Request request = to_request(std::move(breq));
    if (too_large) {
      request.body.clear();
      request.body_too_large = true;
    }
    connection.expires_never();
    const bool large_request = request.body.size() >= kLargeBodyBytes;
    Response res = co_await answer(handler, std::move(request));

    if (res.stream && !head_request) {
      co_await write_stream(connection, res, version);
      // What the stream held (its coroutines, its subscription, the frames
      // it had not sent) is freed as the connection ends; when thousands of
      // streams end together the heap would otherwise keep it all.
      release_free_heap_soon();
      co_return;
    }
    connection.expires_after(kIdleTimeout);
    std::optional<size_t> length;
    if (!head_request || !res.stream) length = res.body.size();
    std::string head =
        answer_head(res.status, version, res.headers, keep_alive, length, head_request);
    boost::system::error_code wec = co_await write_answer(
        stream, std::move(head), head_request ? std::string_view() : res.body);
    // What a large request or answer allocated is mostly freed by now, and
    // the rest when `res` goes.
    if (large_request || res.body.size() >= kLargeBodyBytes) release_free_heap_soon();
    if (wec) co_return;
    if (too_large) {
      co_await linger_close(connection);
      co_return;
    }
    if (!keep_alive) co_return;
  }
}

// Programs the daemon starts must not inherit its sockets.
void set_close_on_exec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Handler> handler) {
  Connection connection(std::move(socket));
  co_await (serve_requests(connection, *handler) || connection.watch());
  boost::system::error_code ignored;
  connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
}

struct Listener::Impl {
  explicit Impl(asio::io_context& io) : acceptor(io) {}
  tcp::acceptor acceptor;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

unsigned short Listener::local_port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

Result<Listener> bind_listener(asio::io_context& io, const SocketAddress& address) {
  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::make_address(address.ip, ec);
  if (ec) return fail(error_text(ec));
  if (ip.is_v6() && address.scope_id != 0) {
    auto v6 = ip.to_v6();
    v6.scope_id(address.scope_id);
    ip = v6;
  }
  tcp::endpoint endpoint(ip, address.port);
  auto impl = std::make_unique<Listener::Impl>(io);
  auto& acc = impl->acceptor;
  acc.open(endpoint.protocol(), ec);
  if (ec) return fail(error_text(ec));
  set_close_on_exec(acc.native_handle());
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail(error_text(ec));
  acc.bind(endpoint, ec);
  if (ec) return fail(error_text(ec));
  acc.listen(128, ec);
  if (ec) return fail(error_text(ec));
  return Listener(std::move(impl));
}

namespace {

void report_connection_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "korvend connection task failed: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "korvend connection task failed\n");
  }
}

// The accept loop of serve(), run on the listener's own executor.
asio::awaitable<Status> accept_connections(tcp::acceptor& acceptor,
                                           std::shared_ptr<Handler> shared_handler) {
  auto executor = co_await asio::this_coro::executor;
  Runtime* runtime = Runtime::current();
  for (;;) {
    // Connections are spread over the runtime's workers in turn; each is
    // served whole on its worker's thread, so its requests never wait for a
    // wake-up of another thread.
    asio::io_context& home =
        runtime != nullptr ? runtime->next_io_context()
                           : static_cast<asio::io_context&>(acceptor.get_executor().context());
    auto [ec, socket] = co_await acceptor.async_accept(home, asio::as_tuple(use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        co_return fail(error_text(ec));
      }
      // Out of descriptors and similar conditions pass; keep serving.
      asio::steady_timer pause(executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(use_awaitable));
      continue;
    }
    set_close_on_exec(socket.native_handle());
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    // The connection's task runs on its socket's worker, a single thread, so
    // the branches one connection races (a stream and its client's socket)
    // never run at the same time. It is also started there, so its memory
    // comes from that thread's heap: what the accepting thread keeps for
    // every socket (the reactor's small record of it, pooled for reuse)
    // then lies packed together instead of between the frames of
    // connections long gone, each pinning a page of a heap that could
    // otherwise be given back.
    asio::post(home, [socket = std::move(socket), shared_handler]() mutable {
      auto connection_executor = socket.get_executor();
      asio::co_spawn(connection_executor, serve_connection(std::move(socket), shared_handler),
                     report_connection_failure);
    });
  }
}

}  // namespace

asio::awaitable<Status> serve(Listener listener, Handler handler) {
  auto shared_handler = std::make_shared<Handler>(std::move(handler));
  tcp::acceptor& acceptor = listener.impl_->acceptor;
  // Accepting runs where the listener was opened: with a runtime, the
  // listener's own thread, whose heap then holds little besides the small
  // record the reactor keeps, and pools for reuse, for each socket it saw.
  co_return co_await asio::co_spawn(acceptor.get_executor(),
                                    accept_connections(acceptor, std::move(shared_handler)),
                                    use_awaitable);
}

}  // namespace korvend::http
