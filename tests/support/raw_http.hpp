// A plain loopback socket for tests that must put exact bytes on the wire
// (malformed or hostile requests) and see exactly what comes back. Every
// wait has a deadline; writing never raises SIGPIPE.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace korvend::testing {

class RawConnection {
 public:
  // Connects to 127.0.0.1:port; connected() tells whether it worked.
  explicit RawConnection(unsigned short port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Sends `bytes`, reading whatever arrives meanwhile, until all are sent,
  // the peer stops taking them (closed or reset) or the deadline passes.
  // True when every byte was sent.
  bool send(std::string_view bytes, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Reads until what arrived holds `text`; false when the connection closed
  // or the deadline passed first.
  bool read_until(std::string_view text,
                  std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Reads until the peer closes; false when the deadline passed first.
  bool read_to_close(std::chrono::milliseconds deadline = std::chrono::seconds(10));

  // Everything received so far, and whether the peer closed (or reset).
  const std::string& received() const { return received_; }
  bool closed() const { return closed_; }

 private:
  // Polls until `done` holds or the deadline passes, sending the rest of
  // `out` and reading; returns whether `done` held.
  template <class Done>
  bool pump(std::string_view& out, Done done, std::chrono::milliseconds deadline);

  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
  bool send_failed_ = false;
};

struct RawExchange {
  std::string received;
  bool closed = false;  // the server closed the connection before the deadline
};

// Sends `request` on a new connection and reads until the server closes it.
RawExchange raw_exchange(unsigned short port, std::string_view request,
                         std::chrono::milliseconds deadline = std::chrono::seconds(10));

// The status code of the first response in `received` ("HTTP/1.x NNN ..."),
// or 0 when there is none.
int first_status(std::string_view received);

}  // namespace korvend::testing
