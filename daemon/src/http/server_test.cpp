// The HTTP transport over loopback with handlers of the test's own: its
// sockets are close-on-exec, so programs the daemon starts do not inherit
// them, and a handler that fails is answered, not fatal.
#include "daemon/src/http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"
#include "tests/support/raw_http.hpp"

namespace korvend::http {
namespace {

using korvend::testing::first_status;
using korvend::testing::raw_exchange;

std::set<int> open_sockets() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("socket:")) {
      fds.insert(std::stoi(entry.path().filename().string()));
    }
  }
  return fds;
}

TEST(HttpServerTest, TheListenerAndItsConnectionsAreCloseOnExec) {
  Runtime runtime;
  std::set<int> before = open_sockets();
  Result<Listener> listener =
      bind_listener(runtime.io_context(), SocketAddress{false, "127.0.0.1", 0, 0});
  ASSERT_TRUE(listener) << listener.error().report();
  unsigned short port = listener->local_port();
  Handler handler = [](Request) -> boost::asio::awaitable<Response> {
    co_return Response::text(200, "ok");
  };
  runtime.spawn([](Listener l, Handler h) -> boost::asio::awaitable<void> {
    (void)co_await serve(std::move(l), std::move(h));
  }(std::move(*listener), std::move(handler)));

  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string request = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  char answer[16];
  {
    async_test::Watchdog dog("the answer of the server");
    ASSERT_GT(::read(client, answer, sizeof answer), 0);
  }

  std::set<int> added;
  for (int fd : open_sockets()) {
    if (!before.contains(fd) && fd != client) added.insert(fd);
  }
  EXPECT_EQ(added.size(), 2u);  // the listener and the accepted connection
  for (int fd : added) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  ::close(client);
  runtime.shutdown();
}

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

// After answering a request whose body it will not read, the server stops
// sending and drains what the client still sends for a short while, then
// closes its socket, even when the client neither sends nor closes.
TEST(ServerTest, AnAnswerBeforeTheBodyClosesSoonOnASilentClient) {
  Runtime rt{{.workers = 1}};
  Result<Listener> listener = bind_listener(rt.io_context(), *parse_socket_address("127.0.0.1:0"));
  ASSERT_TRUE(listener) << listener.error().message();
  const unsigned short port = listener->local_port();
  Handler handler = [](Request) -> boost::asio::awaitable<Response> {
    co_return Response::text(200, "fine");
  };
  auto serving = [](Listener listener, Handler handler) -> boost::asio::awaitable<void> {
    co_await serve(std::move(listener), std::move(handler));
  };
  rt.spawn(serving(std::move(*listener), std::move(handler)), "server");
  const std::set<int> before = open_sockets();

  korvend::testing::RawConnection client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(
      "POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n"));
  EXPECT_TRUE(client.read_to_close()) << client.received();
  EXPECT_EQ(first_status(client.received()), 200) << client.received();

  // The client's own socket is the one left besides those open before.
  auto server_side_open = [&] { return open_sockets().size() > before.size() + 1; };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server_side_open() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(server_side_open()) << "the server kept the connection open";
}

// A body whose second piece blocks the thread it runs on until `release`
// is set (or ten seconds pass).
class BlockingStream final : public BodyStream {
 public:
  explicit BlockingStream(std::shared_future<void> release) : release_(std::move(release)) {}
  boost::asio::awaitable<std::optional<std::string>> next() override {
    if (calls_++ == 0) co_return std::string("data: first\n\n");
    released_ = release_.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    co_return std::nullopt;
  }
  bool released() const { return released_; }

 private:
  std::shared_future<void> release_;
  int calls_ = 0;
  bool released_ = false;
};

// Streamed bodies are written from threads of their own: with a single
// request worker, a stream that holds up its thread leaves other requests
// answered; on the worker, the answer would wait for the stream and the
// stream for the answer until the stream gave up.
TEST(ServerTest, AStreamThatHoldsItsThreadLeavesRequestsAnswered) {
  Runtime rt{{.workers = 1}};
  Result<Listener> listener =
      bind_listener(rt.listener_io_context(), *parse_socket_address("127.0.0.1:0"));
  ASSERT_TRUE(listener) << listener.error().message();
  const unsigned short port = listener->local_port();
  std::promise<void> answered;
  std::shared_future<void> release = answered.get_future().share();
  auto stream = std::make_shared<BlockingStream>(release);
  Handler handler = [&answered, stream](Request request) -> boost::asio::awaitable<Response> {
    if (request.path() == "/stream") {
      Response res;
      res.headers.emplace_back("content-type", "text/event-stream");
      res.stream = stream;
      co_return res;
    }
    answered.set_value();
    co_return Response::text(200, "pong");
  };
  auto serving = [](Listener listener, Handler handler) -> boost::asio::awaitable<void> {
    co_await serve(std::move(listener), std::move(handler));
  };
  rt.spawn(serving(std::move(*listener), std::move(handler)), "server");

  korvend::testing::RawConnection follower(port);
  ASSERT_TRUE(follower.connected());
  ASSERT_TRUE(follower.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(follower.read_until("data: first")) << follower.received();

  korvend::testing::RawExchange ping =
      raw_exchange(port, "GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(first_status(ping.received), 200) << ping.received;
  EXPECT_TRUE(follower.read_to_close()) << follower.received();
  EXPECT_TRUE(stream->released());
}

}  // namespace
}  // namespace korvend::http
