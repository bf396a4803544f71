/*
 * Drives a non-blocking loopback socket from one poll loop that sends and receives in the same
 * pass. The public waits differ only in the condition they hand to pump, and they share the
 * received bytes and the closed and send-failed flags, which carry over from one call to the next.
 * raw_exchange strings a send and a read to the close together under a single deadline.
 */
#include "tests/support/raw_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace korvend::testing {

RawConnection::RawConnection(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Set only after a successful connect, so a negative fd_ marks every earlier failure and makes
  // pump return false at once.
  fd_ = fd;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Reading goes on while bytes are still being sent, so a peer that answers early cannot stall both
// sides on full socket buffers.
template <class Done>
bool RawConnection::pump(std::string_view& out, Done done, std::chrono::milliseconds deadline) {
  if (fd_ < 0) return false;
  const auto until = std::chrono::steady_clock::now() + deadline;
  char buf[65536];
  for (;;) {
    // Tested before the clock, so a condition that already holds succeeds even with a deadline of
    // zero.
    if (done()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Keeps the poll timeout positive; a negative one would wait without limit.
    if (left.count() <= 0) return false;
    const bool want_write = !out.empty() && !send_failed_;
    // With the peer closed and nothing left to send, no further event can change the result.
    if (closed_ && !want_write) return done();
    pollfd p{fd_, static_cast<short>((closed_ ? 0 : POLLIN) | (want_write ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    // A hang-up or error also leads to recv, which returns the remaining bytes first and then
    // reports the end. After an interrupted poll revents is still 0, so both blocks are skipped.
    if (!closed_ && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        received_.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        closed_ = true;
      }
    }
    if (want_write && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        out.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        send_failed_ = true;
      }
    }
  }
}

bool RawConnection::send(std::string_view bytes, std::chrono::milliseconds deadline) {
  // pump shortens this local view as bytes leave: if 60 of 100 are taken, 40 remain for the next
  // pass.
  pump(
      bytes, [&] { return bytes.empty() || send_failed_; }, deadline);
  return bytes.empty();
}

bool RawConnection::read_until(std::string_view text, std::chrono::milliseconds deadline) {
  std::string_view nothing;
  return pump(
      nothing, [&] { return received_.find(text) != std::string::npos; }, deadline);
}

bool RawConnection::read_to_close(std::chrono::milliseconds deadline) {
  std::string_view nothing;
  return pump(
      nothing, [&] { return closed_; }, deadline);
}

RawExchange raw_exchange(unsigned short port, std::string_view request,
                         std::chrono::milliseconds deadline) {
  RawConnection conn(port);
  const auto until = std::chrono::steady_clock::now() + deadline;
  conn.send(request, deadline);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  // The read gets what the send left over: 4 of 10 seconds spent sending leave 6.
  conn.read_to_close(std::max(left, std::chrono::milliseconds(0)));
  return RawExchange{conn.received(), conn.closed()};
}

int first_status(std::string_view received) {
  // Twelve characters are the version, a space and three digits; "HTTP/1.1 404" gives 4, 40, then
  // 404.
  if (!received.starts_with("HTTP/1.") || received.size() < 12) return 0;
  int status = 0;
  for (char c : received.substr(9, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

}  // namespace korvend::testing
