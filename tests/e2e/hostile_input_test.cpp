// What any local process can send without the token, byte for byte: malformed
// and oversized requests get an answer and a closed connection, and the
// daemon goes on serving.
#include <gtest/gtest.h>

#include "tests/support/daemon_process.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/shared_daemon.hpp"

namespace korvend::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

class HostileInputTest : public SharedDaemonTest<HostileInputTest> {};

TEST_F(HostileInputTest, MalformedAndOversizedRequestsAreAnsweredAndClosed) {
  const std::string chunked = "POST /health HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string big(8 << 20, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  const std::vector<Case> cases = {
      // A trailer field longer than a header field may be once stopped the
      // whole process; trailers and chunk extensions were buffered without
      // limit.
      {"trailer field over the field size",
       chunked + "0\r\nX: " + std::string(65534, 'a') + "\r\n\r\n", 413},
      {"endless trailer", chunked + "0\r\nX: " + big, 413},
      {"endless chunk extension", chunked + "1;" + big, 413},
      {"head over the limit",
       "GET /health HTTP/1.1\r\nX: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
      {"request line", "GARBAGE\r\n\r\n", 400},
      {"content length", "POST /health HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
      {"chunk size", chunked + "zz\r\n\r\n", 400},
      {"NUL in a header", "GET /health HTTP/1.1\r\nX: a\0b\r\n\r\n"s, 400},
  };
  for (const Case& c : cases) {
    RawExchange got = raw_exchange(daemon_->port(), c.bytes);
    EXPECT_EQ(first_status(got.received), c.status)
        << c.name << ": " << got.received.substr(0, 200);
    EXPECT_TRUE(got.closed) << c.name;
  }
  EXPECT_EQ(http_call("GET", daemon_->base_url() + "/health").status, 200);
  EXPECT_EQ(daemon_->wait_exit(0ms), std::nullopt) << daemon_->stderr_text();
}

TEST_F(HostileInputTest, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  RawConnection conn(daemon_->port());
  ASSERT_TRUE(
      conn.send("POST /api/kill_switch HTTP/1.1\r\nContent-Type: application/json\r\n"
                "Expect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(conn.read_until("\r\n\r\n", 5s)) << conn.received();
  EXPECT_EQ(conn.received(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(conn.send("{}"));
  ASSERT_TRUE(conn.read_to_close());
  // Without the token: the final answer follows the interim one.
  EXPECT_EQ(first_status(conn.received().substr(25)), 401) << conn.received();
}

}  // namespace
}  // namespace korvend::testing
