// The HTTP transport over loopback with a handler of the test's own: what a
// handler that fails looks like on the wire.
#include "daemon/src/http/server.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/src/async/runtime.hpp"
#include "tests/support/raw_http.hpp"

namespace korvend::http {
namespace {

using korvend::testing::first_status;
using korvend::testing::raw_exchange;

TEST(ServerTest, AHandlerThatThrowsIsAnswered500AndLogged) {
  Runtime rt{{.workers = 2}};
  Result<Listener> listener = bind_listener(rt.io_context(), *parse_socket_address("127.0.0.1:0"));
  ASSERT_TRUE(listener) << listener.error().message();
  const unsigned short port = listener->local_port();
  Handler handler = [](Request request) -> boost::asio::awaitable<Response> {
    if (request.path() == "/boom") throw std::runtime_error("handler broke");
    co_return Response::text(200, "fine");
  };
  auto serving = [](Listener listener, Handler handler) -> boost::asio::awaitable<void> {
    co_await serve(std::move(listener), std::move(handler));
  };
  rt.spawn(serving(std::move(*listener), std::move(handler)), "server");

  ::testing::internal::CaptureStderr();
  korvend::testing::RawExchange boom =
      raw_exchange(port, "GET /boom HTTP/1.1\r\nConnection: close\r\n\r\n");
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(boom.closed);
  EXPECT_EQ(first_status(boom.received), 500) << boom.received;
  EXPECT_TRUE(boom.received.ends_with("\r\n\r\n{\"error\":\"internal error\",\"ok\":false}"))
      << boom.received;
  EXPECT_EQ(logged, "korvend request GET /boom failed: handler broke\n");

  korvend::testing::RawExchange fine =
      raw_exchange(port, "GET /fine HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(first_status(fine.received), 200) << fine.received;
}

}  // namespace
}  // namespace korvend::http
