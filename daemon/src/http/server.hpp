// The HTTP/1.1 server transport: binds the listening socket and serves one
// coroutine per connection, handing each request to a handler as plain
// values (message.hpp). This is one of the few files that compile Beast.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/error.hpp"
#include "daemon/src/http/message.hpp"

namespace korvend::http {

// A numeric socket address: an IPv4 address and port, or an IPv6 address in
// square brackets with an optional numeric scope id, and a port.
struct SocketAddress {
  bool v6 = false;
  std::string ip;  // the address in its usual text form, without brackets or scope
  unsigned scope_id = 0;
  unsigned short port = 0;

  // "127.0.0.1:8780", "[::1]:8780", "[fe80::1%2]:8780".
  std::string to_string() const;
};

// Parses the numeric form only: nothing is trimmed and no name is resolved.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// Requests whose body is larger than this reach the handler without their
// body and marked too large; the connection closes after the answer.
inline constexpr size_t kMaxBodyBytes = 2 * 1024 * 1024;
// What one request may hold unparsed at a time besides its body: its head
// (over this: 431), and a chunk line with its extensions or the trailer of a
// chunked body (over this: 413). Either answer closes the connection.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;
// After a request or an answer of at least this many bytes, the freed heap
// memory is given back to the system shortly (release_free_heap_soon).
inline constexpr size_t kLargeBodyBytes = 256 * 1024;

class Listener {
 public:
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // The port actually bound (useful when binding port 0).
  unsigned short local_port() const;

 private:
  friend Result<Listener> bind_listener(boost::asio::io_context&, const SocketAddress&);
  friend boost::asio::awaitable<Status> serve(Listener, Handler);
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Creates the socket of the address's family, sets SO_REUSEADDR, binds and
// listens with a backlog of 128. Errors read like "Address already in use
// (os error 98)".
Result<Listener> bind_listener(boost::asio::io_context& io, const SocketAddress& address);

// Accepts connections, on the listener's executor, until the listener fails;
// each connection runs in its own task, the connections spread over the
// runtime's workers in turn (on the listener's executor when called off a
// runtime), and a connection's requests stay on its worker's thread; the body
// of a streamed answer is written from a stream worker of the runtime
// (Runtime::next_stream_io_context()). A request that does not parse is
// answered 400 and the connection closed; "Expect: 100-continue" is answered
// before the body is read; an exception out of the handler is answered 500
// with a line on standard error.
boost::asio::awaitable<Status> serve(Listener listener, Handler handler);

}  // namespace korvend::http
