// The server transport's sockets: the listener and every accepted
// connection are close-on-exec, so programs the daemon starts do not
// inherit them.
#include "daemon/src/http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"

namespace korvend::http {
namespace {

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

}  // namespace
}  // namespace korvend::http
