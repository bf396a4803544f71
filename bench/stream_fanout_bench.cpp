// Session events fanned out to many HTTP stream connections of the daemon
// binary, beside a bare Asio server writing the same frame bytes to the same
// number of sockets in the same run.
//
//   stream_fanout_bench [SUBSCRIBERS...]   (default 1000 10000)
//
// For each subscriber count N, a daemon is started on a temporary data
// directory with `agentic_loop` off and the "regular" profile on a scripted
// provider of this program (OpenAI style). N connections, spread over
// kSessions sessions, follow the sessions' streams; one message is posted to
// each session, whose streamed answer the provider then writes delta by
// delta on command: each delta becomes one `text_delta` event to all of the
// session's subscribers. The client is a few epoll threads reading every
// connection; it checks that every subscriber gets every delta once and in
// order (the delta text carries its number).
//
// Two phases per side:
//   - latency: kLatencyEvents deltas published to every session at once,
//     one at a time; the time from the provider's write to the last
//     subscriber's receipt (p50, p99);
//   - throughput: EVENTS deltas per session, at most kWindow in flight per
//     session; deliveries per second over all subscribers. Meanwhile
//     GET /health is timed on the daemon (p99).
// The reference side is this program run as a plain Asio server (one thread
// per core, as the daemon's workers) in a child process: it answers the same
// stream requests and writes each event's frame, made once, to the
// session's sockets. The daemon's resident size is printed idle, at its peak
// and 1 s after the subscribers have gone. Each side's CPU time per delivery
// in the throughput phase is printed too: both sides' deliveries per second
// swing with what else the machine runs (the reference's from 0.3 M to 3 M
// at 1,000 subscribers, over one morning), and a figure of cost helps tell
// a dearer daemon from a busier machine. The goals, each with its goal line
// per subscriber count:
//   - deliveries per second at least 0.5 x the reference's, and from 10,000
//     subscribers on at least 1.15 x the reference's: the daemon is not to
//     fall below the daemon of commit 5b4ec90, whose median there was 1.15 x
//     over 12 rounds alternated with later daemons on the machine the goal
//     was set on (1.66 x in an earlier measurement);
//     as a ratio to the reference taken in the same run, the goal needs no
//     second daemon beside it;
//   - GET /health p99 meanwhile at most 10 ms;
//   - the resident size 1 s after within 30 MB of idle.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_daemon.hpp"
#include "bench/goal_line.hpp"
#include "tests/support/daemon_process.hpp"

extern char** environ;

namespace {

using namespace korvend::testing;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace asio = boost::asio;

constexpr int kSessions = 10;
constexpr int kLatencyEvents = 20;
constexpr int kWindow = 128;
constexpr int kClientThreads = 4;
constexpr auto kEventDeadline = std::chrono::seconds(120);
constexpr double kGoalRatio = 0.5;
// From kManySubscribers on: the ratio 5b4ec90's daemon reached at 10,000.
constexpr int kManySubscribers = 10000;
constexpr double kGoalRatioMany = 1.15;
constexpr double kGoalHealthMs = 10;
constexpr double kGoalRssMb = 30;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "stream_fanout_bench: %s\n", what.c_str());
  std::exit(1);
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

int listen_loopback(unsigned short& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    die("listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

int connect_loopback(unsigned short port, bool nonblocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    die(std::string("connect: ") + std::strerror(errno));
  }
  return fd;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die(std::string("write: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads one HTTP request (head, and a body by its Content-Length); empty at
// the end of the connection.
std::string read_request(int fd) {
  std::string in;
  char buf[16384];
  std::size_t need = std::string::npos;
  for (;;) {
    if (need == std::string::npos) {
      std::size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        std::string head = in.substr(0, end);
        std::transform(head.begin(), head.end(), head.begin(), ::tolower);
        std::size_t at = head.find("content-length:");
        if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
        need = end + 4 + length;
      }
    }
    if (need != std::string::npos && in.size() >= need) return in;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    in.append(buf, static_cast<std::size_t>(n));
  }
}

// ---------------------------------------------------------------------------
// The model provider of the daemon: answers each session's planner request
// with no tool, and holds its answer stream open to write deltas on command.

std::string openai_chunk(const json& delta, const json& finish) {
  json chunk = {{"id", "chatcmpl-fanout"},
                {"object", "chat.completion.chunk"},
                {"created", 0},
                {"model", "fanout-model"},
                {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
  return "data: " + chunk.dump() + "\n\n";
}

std::string delta_text(int k) {
  std::string text = "e";
  text += std::to_string(k);
  text += ' ';
  return text;
}

class Provider {
 public:
  Provider() : listen_fd_(listen_loopback(port_)) {
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Provider() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    for (std::thread& t : handlers_) t.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  // Waits until every session's answer stream is open.
  bool wait_streams(int count, Clock::duration timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return static_cast<int>(streams_.size()) == count; });
  }

  void publish(int session, int k) {
    write_all(stream_fd(session), openai_chunk({{"content", delta_text(k)}}, nullptr));
  }

  void finish(int session) {
    int fd = stream_fd(session);
    std::string tail = openai_chunk(json::object(), "stop");
    json usage = {{"id", "chatcmpl-fanout"},
                  {"object", "chat.completion.chunk"},
                  {"created", 0},
                  {"model", "fanout-model"},
                  {"choices", json::array()},
                  {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}};
    tail += "data: " + usage.dump() + "\n\ndata: [DONE]\n\n";
    write_all(fd, tail);
    ::close(fd);
    std::lock_guard lock(mu_);
    streams_.erase(session);
  }

 private:
  int stream_fd(int session) {
    std::lock_guard lock(mu_);
    return streams_.at(session);
  }

  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      handlers_.emplace_back([this, fd] { handle(fd); });
    }
  }

  void handle(int fd) {
    for (;;) {
      std::string request = read_request(fd);
      if (request.empty()) break;
      std::size_t at = request.find("fanout session ");
      int session = at == std::string::npos ? -1 : std::atoi(request.c_str() + at + 15);
      bool answer = false;
      {
        std::lock_guard lock(mu_);
        answer = session >= 0 && planned_[session]++ > 0;
      }
      if (!answer) {
        std::string body = json{
            {"choices", {{{"message", {{"content", nullptr}}}}}},
            {"model",
             "fanout-model"}}.dump();
        write_all(fd, "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body);
        continue;
      }
      write_all(fd,
                "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n" +
                    openai_chunk({{"role", "assistant"}, {"content", ""}}, nullptr));
      std::lock_guard lock(mu_);
      streams_[session] = fd;
      cv_.notify_all();
      return;  // the stream's socket is written and closed by publish/finish
    }
    ::close(fd);
  }

  unsigned short port_ = 0;
  int listen_fd_;
  std::thread acceptor_;
  std::vector<std::thread> handlers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, int> streams_;
  std::map<int, int> planned_;
};

// ---------------------------------------------------------------------------
// The reference: a plain Asio server in a child process (`--reference
// FRAME_PREFIX FRAME_SUFFIX`). It prints its port, answers each stream
// request with a chunked event-stream head and, for each line "S K" on its
// standard input, writes event K's frame, made once, to every socket of
// session S (as HTTP chunks), keeping each socket's writes in order.

struct RefSocket {
  explicit RefSocket(asio::ip::tcp::socket s) : socket(std::move(s)) {}
  asio::ip::tcp::socket socket;
  std::vector<std::shared_ptr<const std::string>> pending, writing;
  bool busy = false;
};

struct RefWorker {
  asio::io_context io{1};
  std::map<std::string, std::vector<std::shared_ptr<RefSocket>>> sessions;
};

void ref_flush(std::shared_ptr<RefSocket> sock) {
  if (sock->busy || sock->pending.empty()) return;
  sock->busy = true;
  sock->writing.swap(sock->pending);
  std::vector<asio::const_buffer> buffers;
  for (const auto& frame : sock->writing) buffers.push_back(asio::buffer(*frame));
  asio::async_write(sock->socket, buffers, [sock](boost::system::error_code ec, std::size_t) {
    sock->busy = false;
    sock->writing.clear();
    if (!ec) ref_flush(sock);
  });
}

asio::awaitable<void> ref_serve(RefWorker& worker, asio::ip::tcp::socket socket) {
  auto sock = std::make_shared<RefSocket>(std::move(socket));
  asio::streambuf head;
  co_await asio::async_read_until(sock->socket, head, "\r\n\r\n", asio::use_awaitable);
  std::string text(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
  std::size_t from = text.find("/api/sessions/") + 14;
  std::string session = text.substr(from, text.find("/stream") - from);
  static const std::string kHead =
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  co_await asio::async_write(sock->socket, asio::buffer(kHead), asio::use_awaitable);
  worker.sessions[session].push_back(sock);
}

int reference_main(const std::string& prefix, const std::string& suffix) {
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<RefWorker>> workers;
  for (unsigned i = 0; i < threads; ++i) workers.push_back(std::make_unique<RefWorker>());
  asio::io_context accept_io{1};
  asio::ip::tcp::acceptor acceptor(accept_io, {asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen(1024);
  std::printf("%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  std::vector<std::string> ids;
  std::size_t turn = 0;
  std::function<void()> accept_next = [&] {
    RefWorker& worker = *workers[turn++ % workers.size()];
    acceptor.async_accept(
        worker.io, [&](boost::system::error_code ec, asio::ip::tcp::socket socket) {
          if (ec) return;
          socket.set_option(asio::ip::tcp::no_delay(true));
          asio::co_spawn(worker.io, ref_serve(worker, std::move(socket)), asio::detached);
          accept_next();
        });
  };
  accept_next();
  std::vector<std::thread> pool;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& w : workers) {
    guards.push_back(asio::make_work_guard(w->io));
    pool.emplace_back([&io = w->io] { io.run(); });
  }
  std::thread acceptor_thread([&] { accept_io.run(); });
  // Commands: "S K" publishes event K to session id S.
  char session[128];
  int k = 0;
  while (std::scanf("%127s %d", session, &k) == 2) {
    std::string body = prefix + delta_text(k) + suffix;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    std::string text = size;
    text += body;
    text += "\r\n";
    auto chunk = std::make_shared<const std::string>(std::move(text));
    std::string id = session;
    for (auto& w : workers) {
      asio::post(w->io, [&worker = *w, id, chunk] {
        auto it = worker.sessions.find(id);
        if (it == worker.sessions.end()) return;
        for (const auto& sock : it->second) {
          sock->pending.push_back(chunk);
          ref_flush(sock);
        }
      });
    }
  }
  acceptor.close();
  accept_io.stop();
  for (auto& w : workers) w->io.stop();
  acceptor_thread.join();
  for (std::thread& t : pool) t.join();
  return 0;
}

// ---------------------------------------------------------------------------
// The client: N stream connections read by a few epoll threads.

struct Tally {
  Tally(int sessions, int events, std::vector<int> per_session)
      : events(events),
        subscribers(std::move(per_session)),
        counts(static_cast<std::size_t>(sessions) * events),
        done_ns(static_cast<std::size_t>(sessions) * events) {}
  int events;
  std::vector<int> subscribers;  // per session
  std::vector<std::atomic<int>> counts;
  std::vector<std::atomic<std::int64_t>> done_ns;
  std::atomic<std::int64_t> deliveries{0};
  std::atomic<int> faults{0};
  std::atomic<int> lag_frames{0};
  std::mutex sample_mu;
  std::string sample;  // one delta frame's data line as the daemon sent it

  bool done(int s, int k) const { return counts[s * events + k].load() >= subscribers[s]; }
};

struct Conn {
  int fd = -1;
  int session = 0;
  std::string request;
  std::size_t sent = 0;
  bool head_done = false;
  std::string raw;       // bytes not yet decoded
  std::string sse;       // decoded body not yet split into frames
  long chunk_left = -1;  // -1: expecting a size line; -2: expecting the CRLF after data
  int next_k = 0;
};

void note_fault(Tally& tally, const char* what, int fd) {
  if (tally.faults.fetch_add(1) < 5) std::fprintf(stderr, "  fault on socket %d: %s\n", fd, what);
}

void on_frame(Tally& tally, Conn& c, std::string_view frame) {
  if (frame.find("\"type\":\"text_delta\"") == std::string_view::npos) {
    if (frame.find("lagged") != std::string_view::npos) {
      tally.lag_frames++;
      note_fault(tally, "lagged", c.fd);
    }
    return;
  }
  std::size_t at = frame.find("\"content\":\"e");
  if (at == std::string_view::npos) return note_fault(tally, "delta without number", c.fd);
  int k = std::atoi(frame.data() + at + 12);
  if (k != c.next_k) return note_fault(tally, "delta out of order, missing or repeated", c.fd);
  c.next_k = k + 1;
  if (k >= tally.events) return note_fault(tally, "delta past the last", c.fd);
  if (k == 0) {
    std::lock_guard lock(tally.sample_mu);
    if (tally.sample.empty()) tally.sample = std::string(frame);
  }
  std::size_t i = static_cast<std::size_t>(c.session) * tally.events + k;
  if (tally.counts[i].fetch_add(1) + 1 == tally.subscribers[c.session]) tally.done_ns[i] = now_ns();
  tally.deliveries++;
}

// Decodes what arrived: the head, then the chunked body, then SSE frames.
void on_bytes(Tally& tally, Conn& c) {
  if (!c.head_done) {
    std::size_t end = c.raw.find("\r\n\r\n");
    if (end == std::string::npos) return;
    if (c.raw.compare(0, 12, "HTTP/1.1 200") != 0) die("stream answered: " + c.raw.substr(0, 200));
    c.head_done = true;
    c.raw.erase(0, end + 4);
  }
  std::size_t pos = 0;
  for (;;) {
    if (c.chunk_left == -1) {
      std::size_t eol = c.raw.find("\r\n", pos);
      if (eol == std::string::npos) break;
      c.chunk_left = std::strtol(c.raw.c_str() + pos, nullptr, 16);
      pos = eol + 2;
      if (c.chunk_left == 0) c.chunk_left = -2;  // the last chunk: nothing follows for us
    } else if (c.chunk_left == -2) {
      if (c.raw.size() - pos < 2) break;
      pos += 2;
      c.chunk_left = -1;
    } else {
      std::size_t take = std::min<std::size_t>(c.chunk_left, c.raw.size() - pos);
      if (take == 0) break;
      c.sse.append(c.raw, pos, take);
      pos += take;
      c.chunk_left -= static_cast<long>(take);
      if (c.chunk_left == 0) c.chunk_left = -2;
    }
  }
  c.raw.erase(0, pos);
  std::size_t start = 0;
  for (std::size_t end; (end = c.sse.find("\n\n", start)) != std::string::npos; start = end + 2) {
    on_frame(tally, c, std::string_view(c.sse).substr(start, end - start));
  }
  c.sse.erase(0, start);
}

class Client {
 public:
  // Opens `paths.size()` connections (path i to session session_of[i]).
  Client(unsigned short port, const std::vector<std::string>& paths,
         const std::vector<int>& session_of, const std::string& auth, Tally& tally)
      : tally_(tally), conns_(paths.size()) {
    for (int t = 0; t < kClientThreads; ++t) epolls_.push_back(::epoll_create1(EPOLL_CLOEXEC));
    for (std::size_t i = 0; i < paths.size(); ++i) {
      Conn& c = conns_[i];
      c.session = session_of[i];
      c.request = "GET " + paths[i] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
                  "Accept: text/event-stream\r\n\r\n";
    }
    for (int t = 0; t < kClientThreads; ++t) threads_.emplace_back([this, t] { run(t); });
    // Connects in waves, so the listener's backlog does not overflow.
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      while (static_cast<std::int64_t>(i) - heads_.load() > 100) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      Conn& c = conns_[i];
      c.fd = connect_loopback(port, true);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT;
      ev.data.ptr = &c;
      ::epoll_ctl(epolls_[i % kClientThreads], EPOLL_CTL_ADD, c.fd, &ev);
    }
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
    while (heads_.load() < static_cast<std::int64_t>(conns_.size())) {
      if (Clock::now() > deadline) die("streams did not all open");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  ~Client() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    for (Conn& c : conns_) ::close(c.fd);
    for (int fd : epolls_) ::close(fd);
  }

 private:
  void run(int t) {
    std::array<epoll_event, 256> events;
    std::vector<char> buf(64 * 1024);
    while (!stop_) {
      int n = ::epoll_wait(epolls_[t], events.data(), events.size(), 20);
      for (int i = 0; i < n; ++i) {
        Conn& c = *static_cast<Conn*>(events[i].data.ptr);
        if ((events[i].events & EPOLLOUT) && c.sent < c.request.size()) {
          ssize_t w = ::write(c.fd, c.request.data() + c.sent, c.request.size() - c.sent);
          if (w > 0) c.sent += static_cast<std::size_t>(w);
          if (c.sent == c.request.size()) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = &c;
            ::epoll_ctl(epolls_[t], EPOLL_CTL_MOD, c.fd, &ev);
          }
        }
        if (!(events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
        for (;;) {
          ssize_t r = ::read(c.fd, buf.data(), buf.size());
          if (r > 0) {
            bool had_head = c.head_done;
            c.raw.append(buf.data(), static_cast<std::size_t>(r));
            on_bytes(tally_, c);
            if (!had_head && c.head_done) heads_++;
            if (static_cast<std::size_t>(r) < buf.size()) break;
            continue;
          }
          if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
            if (!stop_) note_fault(tally_, "stream closed", c.fd);
            ::epoll_ctl(epolls_[t], EPOLL_CTL_DEL, c.fd, nullptr);
          }
          break;
        }
      }
    }
  }

  Tally& tally_;
  std::vector<Conn> conns_;
  std::vector<int> epolls_;
  std::vector<std::thread> threads_;
  std::atomic<std::int64_t> heads_{0};
  std::atomic<bool> stop_{false};
};

// ---------------------------------------------------------------------------

// The CPU time (user and system) the process has used so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t at = text.rfind(')');
  if (at == std::string::npos) return 0;
  // After the name (field 2) come the state and fields 4 to 13; utime and
  // stime are fields 14 and 15, in clock ticks.
  const char* p = text.c_str() + at + 2;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) !=
      2) {
    return 0;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Figures {
  double deliveries_per_s = 0;
  // The server process's CPU time per delivery in the throughput phase:
  // unlike deliveries per second, it barely depends on what else the
  // machine runs.
  double cpu_us_per_delivery = 0;
  double latency_p50_ms = 0, latency_p99_ms = 0;
  bool complete = true;
};

bool wait_done(const Tally& tally, int s, int k) {
  Clock::time_point deadline = Clock::now() + kEventDeadline;
  while (!tally.done(s, k)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

// Both phases; `publish(s, k)` writes event k of session s.
template <class Publish>
Figures measure(Tally& tally, int events, pid_t server, Publish publish) {
  Figures f;
  std::vector<std::int64_t> published(tally.counts.size());
  std::vector<double> latencies;
  for (int k = 0; k < kLatencyEvents && f.complete; ++k) {
    for (int s = 0; s < kSessions; ++s) {
      published[s * tally.events + k] = now_ns();
      publish(s, k);
    }
    for (int s = 0; s < kSessions && f.complete; ++s) {
      if (!wait_done(tally, s, k)) f.complete = false;
    }
    for (int s = 0; s < kSessions && f.complete; ++s) {
      std::size_t i = static_cast<std::size_t>(s) * tally.events + k;
      latencies.push_back((tally.done_ns[i] - published[i]) / 1e6);
    }
  }
  f.latency_p50_ms = korvend::bench::percentile(latencies, 0.5);
  f.latency_p99_ms = korvend::bench::percentile(latencies, 0.99);
  std::int64_t before = tally.deliveries.load();
  const double cpu_before = cpu_seconds(server);
  Clock::time_point start = Clock::now();
  for (int k = kLatencyEvents; k < kLatencyEvents + events && f.complete; ++k) {
    for (int s = 0; s < kSessions && f.complete; ++s) {
      if (k - kWindow >= kLatencyEvents && !wait_done(tally, s, k - kWindow)) f.complete = false;
      publish(s, k);
    }
  }
  for (int s = 0; s < kSessions && f.complete; ++s) {
    if (!wait_done(tally, s, kLatencyEvents + events - 1)) f.complete = false;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double delivered = static_cast<double>(tally.deliveries.load() - before);
  f.deliveries_per_s = delivered / secs;
  if (delivered > 0) f.cpu_us_per_delivery = (cpu_seconds(server) - cpu_before) * 1e6 / delivered;
  return f;
}

// GET /health on one kept-alive connection every few milliseconds until
// stopped; the times in milliseconds.
class HealthProbe {
 public:
  explicit HealthProbe(unsigned short port) {
    thread_ = std::thread([this, port] {
      int fd = connect_loopback(port, false);
      const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      char buf[4096];
      while (!stop_) {
        Clock::time_point t0 = Clock::now();
        write_all(fd, request);
        std::string in;
        std::size_t need = std::string::npos;
        while (need == std::string::npos || in.size() < need) {
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n <= 0) die("health connection closed");
          in.append(buf, static_cast<std::size_t>(n));
          std::size_t end = in.find("\r\n\r\n");
          if (end != std::string::npos && need == std::string::npos) {
            std::string head = in.substr(0, end);
            std::transform(head.begin(), head.end(), head.begin(), ::tolower);
            std::size_t at = head.find("content-length:");
            need = end + 4 + (at == std::string::npos ? 0 : std::atoi(head.c_str() + at + 15));
          }
        }
        times_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ::close(fd);
    });
  }
  std::vector<double> stop() {
    stop_ = true;
    thread_.join();
    return times_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<double> times_;
  std::thread thread_;
};

// Samples the daemon's resident size until stopped; the peak.
class RssPeak {
 public:
  explicit RssPeak(pid_t pid) {
    thread_ = std::thread([this, pid] {
      while (!stop_) {
        peak_ = std::max(peak_, korvend::bench::rss_mb(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  double stop() {
    stop_ = true;
    thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  double peak_ = 0;
  std::thread thread_;
};

// The reference server child; its standard input takes the commands.
class ReferenceProcess {
 public:
  ReferenceProcess(const std::string& prefix, const std::string& suffix) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string self = "/proc/self/exe";
    std::vector<char*> argv = {self.data(), const_cast<char*>("--reference"),
                               const_cast<char*>(prefix.c_str()), const_cast<char*>(suffix.c_str()),
                               nullptr};
    if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      die("cannot start the reference server");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    commands_ = ::fdopen(in[1], "w");
    char line[32] = {};
    ssize_t n = ::read(out[0], line, sizeof line - 1);
    ::close(out[0]);
    port_ = static_cast<unsigned short>(n > 0 ? std::atoi(line) : 0);
    if (port_ == 0) die("the reference server did not start");
  }
  ~ReferenceProcess() {
    std::fclose(commands_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  unsigned short port() const { return port_; }
  pid_t pid() const { return pid_; }
  void publish(const std::string& session, int k) {
    std::fprintf(commands_, "%s %d\n", session.c_str(), k);
    std::fflush(commands_);
  }

 private:
  pid_t pid_ = 0;
  unsigned short port_ = 0;
  std::FILE* commands_ = nullptr;
};

void raise_descriptor_limit(std::size_t needed) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < needed) {
    die("RLIMIT_NOFILE allows " + std::to_string(limit.rlim_cur) + " descriptors, " +
        std::to_string(needed) + " needed");
  }
}

// Starts the daemon on the provider, with `agentic_loop` off.
void start_daemon(DaemonProcess& daemon, const Provider& provider) {
  daemon.stop();
  json settings = {{"llm",
                    {{"regular",
                      {{"provider", "openai"},
                       {"api_style", "openai"},
                       {"base_url", provider.base_url()},
                       {"model", "fanout-model"},
                       {"request_timeout_seconds", 600}}}}},
                   {"agent", {{"agentic_loop", false}}}};
  write_file(daemon.data_dir() / "settings.json", settings.dump());
  daemon.start();
  if (!daemon.wait_ready()) die("daemon did not start: " + daemon.stderr_text());
}

void print_side(const char* label, const Figures& f) {
  std::printf(
      "  %-26s %10.0f deliveries/s   latency p50 %8.2f ms   p99 %8.2f ms   CPU %6.2f us per "
      "delivery%s\n",
      label, f.deliveries_per_s, f.latency_p50_ms, f.latency_p99_ms, f.cpu_us_per_delivery,
      f.complete ? "" : "   (INCOMPLETE)");
}

void run_case(int subscribers, int events) {
  Provider provider;
  DaemonProcess daemon;
  start_daemon(daemon, provider);
  std::string auth = "Authorization: Bearer " + daemon.token() + "\r\n";

  std::vector<std::string> ids;
  for (int s = 0; s < kSessions; ++s) {
    HttpResult created = daemon.api_call("POST", "/api/sessions", "{}");
    if (created.status != 200) die("session create: " + created.body);
    ids.push_back(json::parse(created.body)["session_id"]);
  }
  std::vector<std::string> paths;
  std::vector<int> session_of;
  std::vector<int> per_session(kSessions, 0);
  for (int i = 0; i < subscribers; ++i) {
    session_of.push_back(i % kSessions);
    per_session[i % kSessions]++;
    paths.push_back("/api/sessions/" + ids[i % kSessions] + "/stream");
  }
  const int total_events = kLatencyEvents + events;

  std::this_thread::sleep_for(std::chrono::seconds(1));
  double idle = korvend::bench::rss_mb(daemon.pid());
  RssPeak peak(daemon.pid());
  Figures ours;
  std::vector<double> health;
  std::string sample;
  Tally tally(kSessions, total_events, per_session);
  {
    Client client(daemon.port(), paths, session_of, auth, tally);
    for (int s = 0; s < kSessions; ++s) {
      HttpResult posted =
          daemon.api_call("POST", "/api/sessions/" + ids[s] + "/messages",
                          json{{"message", "fanout session " + std::to_string(s)}}.dump());
      if (posted.status != 202) die("message: " + posted.body);
    }
    if (!provider.wait_streams(kSessions, std::chrono::seconds(60))) {
      die("the answer streams did not open: " + daemon.stderr_text());
    }
    HealthProbe probe(daemon.port());
    ours = measure(tally, events, daemon.pid(), [&](int s, int k) { provider.publish(s, k); });
    health = probe.stop();
    for (int s = 0; s < kSessions; ++s) provider.finish(s);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double after = korvend::bench::rss_mb(daemon.pid());
  double top = peak.stop();
  if (tally.faults > 0 || !ours.complete) {
    std::printf("  daemon side: %d faults (%d lag reports)\n", tally.faults.load(),
                tally.lag_frames.load());
  }
  sample = tally.sample;

  // The same frames from the reference server.
  std::size_t at = sample.find(delta_text(0));
  if (at == std::string::npos) die("no delta frame seen from the daemon");
  std::string prefix = sample.substr(0, at);
  std::string suffix = sample.substr(at + delta_text(0).size()) + "\n\n";
  Figures ref;
  {
    ReferenceProcess reference(prefix, suffix);
    Tally ref_tally(kSessions, total_events, per_session);
    Client client(reference.port(), paths, session_of, auth, ref_tally);
    ref = measure(ref_tally, events, reference.pid(),
                  [&](int s, int k) { reference.publish(ids[s], k); });
    if (ref_tally.faults > 0) std::printf("  reference side: %d faults\n", ref_tally.faults.load());
  }

  std::printf("%d subscribers on %d sessions, %d + %d events per session\n", subscribers, kSessions,
              kLatencyEvents, events);
  print_side("daemon", ours);
  print_side("bare Asio server", ref);
  const double health_p99 = korvend::bench::percentile(health, 0.99);
  std::printf("  GET /health meanwhile      p50 %8.2f ms   p99 %8.2f ms\n",
              korvend::bench::percentile(health, 0.5), health_p99);
  std::printf("  daemon RSS                 idle %7.1f MB   peak %7.1f MB   1 s after %7.1f MB\n",
              idle, top, after);
  const std::string with = ", " + std::to_string(subscribers) + " subscribers,";
  const bool many = subscribers >= kManySubscribers;
  korvend::bench::goal_at_least(
      "deliveries/s" + with, ours.deliveries_per_s / ref.deliveries_per_s,
      many ? kGoalRatioMany : kGoalRatio,
      {.unit = "x",
       .reference = many ? "the bare Asio server's (5b4ec90's ratio)" : "the bare Asio server's"});
  korvend::bench::goal_at_most("GET /health p99 meanwhile" + with, health_p99, kGoalHealthMs,
                               {.unit = " ms"});
  korvend::bench::goal_at_most("resident size 1 s after" + with + " above idle", after - idle,
                               kGoalRssMb, {.unit = " MB", .decimals = 1});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--reference") return reference_main(argv[2], argv[3]);
  std::vector<int> counts;
  int events = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--events=", 0) == 0) {
      events = std::atoi(arg.c_str() + 9);
    } else {
      counts.push_back(std::atoi(arg.c_str()));
    }
  }
  if (counts.empty()) counts = {1000, 10000};
  for (int n : counts) {
    if (n < kSessions) die("usage: stream_fanout_bench [--events=E] [SUBSCRIBERS...]");
  }
  raise_descriptor_limit(static_cast<std::size_t>(*std::max_element(counts.begin(), counts.end())) +
                         256);
  ::signal(SIGPIPE, SIG_IGN);
  for (int n : counts) {
    // About a million deliveries per side.
    run_case(n, events > 0 ? events : std::max(50, 1000000 / n));
  }
  return 0;
}
