// A transfer sent from a coroutine: its deadline stops it, and a reader that
// learns more about the answer may move the deadline while it runs; it holds
// no thread while it waits, and cancelling it leaves the client usable.
#include "base/src/net/async_send.hpp"

#include <gtest/gtest.h>

#include "base/src/async/cancel_signal.hpp"
#include "base/src/async/sleep.hpp"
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

// Every transfer of a one-thread runtime is in flight at once, each waiting
// for its answer without a thread of its own; cancelled there, each stops at
// once, and the client's kept connections serve the next requests.
TEST(SendAsyncTest, TransfersWaitTogetherOnOneThreadAndStopWhenCancelled) {
  constexpr int kTransfers = 24;
  FakeProvider fake;
  fake.set_default("/held", FakeAnswer::text(200, "late").after(std::chrono::minutes(10)));
  fake.set_default("/quick", FakeAnswer::text(200, "quick"));
  Runtime runtime({.workers = 1, .stream_workers = 1, .blocking_threads = 1});
  auto client = HttpClient::create({});
  ASSERT_TRUE(client.has_value());
  HttpRequest held = client_post(fake.base_url() + "/held");

  CancelSignal signal;
  int stopped = 0;
  auto one = [&]() -> boost::asio::awaitable<void> {
    auto sent = co_await signal.until_cancelled(send_async(**client, held));
    if (!sent) ++stopped;
  };
  auto canceller = [&]() -> boost::asio::awaitable<void> {
    while (fake.requests_to("/held").size() < static_cast<size_t>(kTransfers)) {
      co_await sleep_for(milliseconds(2));
    }
    signal.cancel();
  };
  std::vector<boost::asio::awaitable<void>> tasks;
  for (int i = 0; i < kTransfers; ++i) tasks.push_back(one());
  tasks.push_back(canceller());
  async_test::run_tasks(runtime, std::move(tasks));
  EXPECT_EQ(stopped, kTransfers);

  HttpRequest quick = client_post(fake.base_url() + "/quick");
  for (int i = 0; i < 3; ++i) {
    auto sent = async_test::run_with_deadline(runtime, send_async(**client, quick));
    ASSERT_TRUE(sent.has_value()) << sent.error().error.message();
    EXPECT_EQ(sent->body, "quick");
  }
}

// A runtime that ends with transfers in flight destroys them where they
// wait; the client's connections then serve the next runtime's requests.
TEST(SendAsyncTest, TransfersInFlightEndWithTheirRuntime) {
  FakeProvider fake;
  fake.set_default("/held", FakeAnswer::text(200, "late").after(std::chrono::minutes(10)));
  fake.set_default("/quick", FakeAnswer::text(200, "quick"));
  auto client = HttpClient::create({});
  ASSERT_TRUE(client.has_value());
  HttpRequest held = client_post(fake.base_url() + "/held");
  {
    Runtime runtime({.workers = 1, .stream_workers = 1, .blocking_threads = 1});
    for (int i = 0; i < 4; ++i) {
      runtime.spawn([](const HttpClient& c, const HttpRequest& r) -> boost::asio::awaitable<void> {
        co_await send_async(c, r);
      }(**client, held));
    }
    ASSERT_TRUE(fake.wait_for_requests(4, std::chrono::seconds(10)));
  }
  Runtime next({.workers = 1, .stream_workers = 1, .blocking_threads = 1});
  HttpRequest quick = client_post(fake.base_url() + "/quick");
  for (int i = 0; i < 6; ++i) {
    auto sent = async_test::run_with_deadline(next, send_async(**client, quick));
    ASSERT_TRUE(sent.has_value()) << sent.error().error.message();
    EXPECT_EQ(sent->body, "quick");
  }
}

}  // namespace
}  // namespace korvend::net
