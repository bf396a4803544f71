// The daemon's resident memory under a flood of hostile requests and after
// it: the daemon binary's own idle size is the reference.
//
//   hostile_requests_bench [SECONDS [CONNECTIONS]]   (default 20 s, 32)
//
// A daemon is started on a temporary data directory. CONNECTIONS client
// threads then open one connection after another for SECONDS, each sending
// one request of a mix chosen at random (seeded, so every run sends the same
// mix) and reading the answer to its end: heads of up to 70 KB (over the
// 64 KB limit), bodies of up to 3 MB (over the 2 MB limit) and nested JSON to
// authenticated routes, chunked bodies of many chunks, raw random bytes, and
// list queries with absurd paging values. Prints the resident size idle
// before, at its peak, and 1 s and 3 s after the last connection closed, and
// how far above idle it stays 1 s after (goal: within 30 MB).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_daemon.hpp"
#include "bench/goal_line.hpp"
#include "tests/support/daemon_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kGoalMb = 30;

const std::vector<std::string> kRoutes = {"/api/sessions",         "/api/memory/search",
                                          "/api/settings/agent",   "/api/sessions/x/messages",
                                          "/api/tools/call",       "/health",
                                          "/api/evals/run",        "/api/subagents/run",
                                          "/api/sessions/x/events"};

std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

std::size_t pick(std::mt19937_64& rng, std::size_t low, std::size_t high) {
  return std::uniform_int_distribution<std::size_t>(low, high)(rng);
}

// One hostile request of the mix.
std::string hostile_request(std::mt19937_64& rng, const std::string& auth) {
  const std::string& route = kRoutes[pick(rng, 0, kRoutes.size() - 1)];
  const std::string head = " " + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  switch (pick(rng, 0, 5)) {
    case 0:
      return "GET" + head + "X-Pad: " + std::string(pick(rng, 1000, 70000), 'a') + "\r\n\r\n";
    case 1: {
      std::string body = R"({"message":")" + std::string(pick(rng, 10000, 3000000), 'b') + R"("})";
      return "POST" + head + auth +
             "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body;
    }
    case 2:
      return random_bytes(rng, pick(rng, 10, 100000));
    case 3: {
      std::string body(pick(rng, 1000, 200000), '[');
      return "POST" + head + auth +
             "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body;
    }
    case 4: {
      std::string out = "POST" + head + auth + "Transfer-Encoding: chunked\r\n\r\n";
      for (std::size_t i = 0, n = pick(rng, 1, 30); i < n; ++i) {
        std::size_t size = pick(rng, 1, 50000);
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", size);
        out += line + std::string(size, 'c') + "\r\n";
      }
      return out + "0\r\n\r\n";
    }
    default:
      return "GET /api/sessions?limit=" + std::to_string(pick(rng, 0, 100000)) +
             "&offset=" + std::string(pick(rng, 1, 40), '9') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
             auth + "\r\n";
  }
}

// Sends the request on a new connection and reads until the daemon closes
// it (or stops reading: a refused request is answered before its body).
void send_and_drain(unsigned short port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string_view rest = request;
    while (!rest.empty()) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    char buf[65536];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 32;
  korvend::testing::DaemonProcess daemon;
  if (!daemon.wait_ready()) {
    std::fprintf(stderr, "hostile_requests_bench: the daemon did not come up: %s\n",
                 daemon.stderr_text().c_str());
    return 1;
  }
  const unsigned short port = daemon.port();
  const std::string auth = "Authorization: Bearer " + daemon.token() + "\r\n";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idle = korvend::bench::rss_mb(daemon.pid());

  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  double peak = idle;
  std::thread sampler([&] {
    while (!stop) {
      peak = std::max(peak, korvend::bench::rss_mb(daemon.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  std::vector<std::thread> clients;
  for (int i = 0; i < connections; ++i) {
    clients.emplace_back([&, i] {
      std::mt19937_64 rng(static_cast<std::uint64_t>(i) + 1);
      while (Clock::now() < end) {
        send_and_drain(port, hostile_request(rng, auth));
        ++sent;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double after_1s = korvend::bench::rss_mb(daemon.pid());
  stop = true;
  sampler.join();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double after_3s = korvend::bench::rss_mb(daemon.pid());

  std::printf("%ld hostile requests on %d connections at a time for %.0f s\n", sent.load(),
              connections, seconds);
  std::printf(
      "  daemon RSS    idle %7.1f MB   peak %7.1f MB   1 s after %7.1f MB   3 s after %7.1f MB\n",
      idle, peak, after_1s, after_3s);
  korvend::bench::goal_at_most("resident size 1 s after the flood, above idle", after_1s - idle,
                               kGoalMb, {.unit = " MB", .decimals = 1});
  return 0;
}
