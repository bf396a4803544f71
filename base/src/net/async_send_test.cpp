// A transfer sent from a coroutine: its deadline stops it, and a reader that
// learns more about the answer may move the deadline while it runs.
#include "base/src/net/async_send.hpp"

#include <gtest/gtest.h>

#include "base/src/async/test_support.hpp"
#include "tests/support/fake_provider.hpp"

namespace korvend::net {
namespace {

using korvend::testing::FakeAnswer;
using korvend::testing::FakeProvider;
using korvend::testing::StreamChunk;
using std::chrono::milliseconds;

FakeAnswer slow_body() {
  FakeAnswer answer;
  answer.chunks = std::vector<StreamChunk>{};
  for (int i = 0; i < 6; ++i) answer.chunks->push_back({milliseconds(100), "tick\n"});
  return answer;
}

TEST(SendAsyncTest, DeadlineStopsTheTransferUnlessTheReaderMovesIt) {
  FakeProvider fake;
  fake.enqueue("/slow", slow_body());
  fake.enqueue("/slow", slow_body());
  Runtime runtime;
  auto client = HttpClient::create({});
  ASSERT_TRUE(client.has_value());
  HttpRequest request = client_post(fake.base_url() + "/slow");

  for (bool move_on_head : {false, true}) {
    std::string body;
    TransferDeadline deadline(TransferDeadline::Clock::now() + milliseconds(250));
    BodyReader reader{
        [&](int, const HttpHeaders&) {
          if (move_on_head) {
            deadline.move_to(TransferDeadline::Clock::now() + std::chrono::seconds(20));
          }
          return true;
        },
        [&](std::string_view chunk) {
          body.append(chunk);
          return true;
        }};
    auto sent =
        async_test::run_with_deadline(runtime, send_async(**client, request, &reader, &deadline));
    if (move_on_head) {
      ASSERT_TRUE(sent.has_value()) << sent.error().error.message();
      EXPECT_FALSE(sent->body_error);
      EXPECT_EQ(body, "tick\ntick\ntick\ntick\ntick\ntick\n");
      EXPECT_FALSE(deadline.passed());
    } else {
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().kind, TransportFailure::kTimeout);
      EXPECT_TRUE(deadline.passed());
      EXPECT_LT(body.size(), 30u);
    }
  }
}

}  // namespace
}  // namespace korvend::net
