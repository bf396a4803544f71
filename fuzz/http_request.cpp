// The HTTP/1.1 server's request reading: the input is what a client sends on
// one connection (request heads, bodies plain or chunked with extensions and
// trailers, pipelined requests). It is served by serve_connection, the
// function the listener runs for every accepted connection, over one end of
// a socket pair. The handler routes through a Router with captures and reads
// queries and JSON bodies the way the daemon's routes do; one route answers
// with a streamed body.
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "daemon/src/http/connection.hpp"
#include "daemon/src/http/extract.hpp"
#include "daemon/src/http/query.hpp"
#include "daemon/src/http/router.hpp"
#include "daemon/src/sessions/acts/creation.hpp"
#include "fuzz/fuzz_input.hpp"

namespace asio = boost::asio;
namespace http = korvend::http;
using asio::ip::tcp;

namespace {

// Two events then the end, so the chunked answer path runs too.
class TwoEvents final : public http::BodyStream {
 public:
  asio::awaitable<std::optional<std::string>> next() override {
    if (sent_ == 2) co_return std::nullopt;
    ++sent_;
    co_return std::string("data: {}\n\n");
  }

 private:
  int sent_ = 0;
};

asio::awaitable<http::Response> read_query(http::Request& request, const http::Captures& captures) {
  std::string out;
  for (const auto& [name, value] : captures) out += name + "=" + value + ";";
  if (auto limit = http::query_i64(request, "limit"); !limit) co_return limit.error();
  if (auto offset = http::query_u64(request, "offset"); !offset) co_return offset.error();
  auto text = http::query_text(request, "q");
  if (!text) co_return text.error();
  if (request.query()) {
    for (const auto& [key, value] : http::query_pairs(*request.query())) out += key + value;
  }
  co_return http::Response::text(200, out);
}

asio::awaitable<http::Response> read_json(http::Request& request, const http::Captures&) {
  http::Extracted<nlohmann::json> body = http::json_body(request);
  if (!body) co_return body.error();
  co_return http::Response::json_text(200, body->dump());
}

asio::awaitable<http::Response> read_typed(http::Request& request, const http::Captures&) {
  auto body = http::typed_body<korvend::daemon::CreateSessionBody>(request);
  if (!body) co_return body.error();
  co_return http::Response::empty(201);
}

asio::awaitable<http::Response> stream(http::Request&, const http::Captures&) {
  http::Response response;
  response.headers.emplace_back("content-type", "text/event-stream");
  response.stream = std::make_shared<TwoEvents>();
  co_return response;
}

asio::awaitable<http::Response> fail(http::Request&, const http::Captures&) {
  throw std::runtime_error("handler failed");
  co_return http::Response::empty(200);
}

std::shared_ptr<http::Handler> make_handler() {
  auto router = std::make_shared<http::Router>();
  router->add("GET", "/v1/sessions", read_query);
  router->add("GET", "/v1/sessions/{id}/events", read_query);
  router->add("GET", "/v1/sessions/{id}/stream", stream);
  router->add("POST", "/v1/sessions", read_typed);
  router->add("POST", "/v1/sessions/{id}/messages", read_json);
  router->add("DELETE", "/v1/plugins/{plugin}/{name}", read_query);
  router->add("PUT", "/v1/fail", fail);
  router->wrap_all(
      [](http::Request& request, const http::Next& next) -> asio::awaitable<http::Response> {
        http::Response response = co_await next(request);
        response.headers.emplace_back("x-korvend-api-version", "3");
        co_return response;
      });
  return std::make_shared<http::Handler>(
      [router](http::Request request) { return router->dispatch(std::move(request)); });
}

// Sends the input and closes the sending side.
asio::awaitable<void> send(std::shared_ptr<tcp::socket> socket, std::string_view input) {
  co_await asio::async_write(*socket, asio::buffer(input.data(), input.size()),
                             asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
}

// Reads every answer until the server closes the connection, at the same
// time as the sending, so neither side waits for the other.
asio::awaitable<void> receive(std::shared_ptr<tcp::socket> socket) {
  char sink[16384];
  for (;;) {
    auto [ec, n] =
        co_await socket->async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvend::fuzz::AllocationBound bound(size);
  static const std::shared_ptr<http::Handler> handler = make_handler();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  // One context for every run: each run ends with the connection's tasks
  // done and the context out of work.
  static asio::io_context io;
  io.restart();
  tcp::socket server(io);
  auto peer = std::make_shared<tcp::socket>(io);
  // The listener's sockets are TCP; the server only reads, writes and shuts
  // down, which a stream socket of the pair does the same way.
  server.assign(tcp::v4(), fds[0]);
  peer->assign(tcp::v4(), fds[1]);
  asio::co_spawn(io, http::serve_connection(std::move(server), handler), asio::detached);
  asio::co_spawn(io, send(peer, korvend::fuzz::as_text(data, size)), asio::detached);
  asio::co_spawn(io, receive(peer), asio::detached);
  io.run();
  return 0;
}
