#include "base/src/async/oneshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/async/sleep.hpp"
#include "base/src/async/test_support.hpp"

namespace korvend {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

TEST(OneShotTest, SendTellsWhetherTheReceiverStillExisted) {
  Runtime rt({.workers = 2});
  {
    auto [tx, rx] = make_oneshot<std::string>();
    EXPECT_FALSE(rx.is_complete());
    EXPECT_TRUE(std::move(tx).send("hello"));
    EXPECT_TRUE(rx.is_complete());
    EXPECT_EQ(async_test::run_with_deadline(rt, rx.recv()), "hello");
    // The value is handed out once.
    EXPECT_EQ(async_test::run_with_deadline(rt, rx.recv()), std::nullopt);
  }
  {
    auto [tx, rx] = make_oneshot<std::string>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(std::move(tx).send("nobody"));
  }
  {
    auto [tx, rx] = make_oneshot<std::string>();
    { auto dropped = std::move(tx); }
    EXPECT_TRUE(rx.is_complete());
    EXPECT_EQ(async_test::run_with_deadline(rt, rx.recv()), std::nullopt);
  }
}

// A receiver waiting on another task wakes for a value and for a dropped
// sender alike.
TEST(OneShotTest, AWaitingReceiverWakesForAValueOrADroppedSender) {
  Runtime rt({.workers = 4});
  for (bool send : {true, false}) {
    auto [tx, rx] = make_oneshot<int>();
    std::atomic<bool> waiting{false};
    std::optional<int> got = -1;
    auto receiver = [&]() -> awaitable<void> {
      waiting = true;
      got = co_await rx.recv();
    };
    auto sender = [&, send]() -> awaitable<void> {
      while (!waiting) co_await sleep_for(1ms);
      co_await sleep_for(5ms);  // usually suspended by now; either order must work
      if (send) {
        EXPECT_TRUE(std::move(tx).send(7));
      } else {
        auto dropped = std::move(tx);
      }
    };
    std::vector<awaitable<void>> tasks;
    tasks.push_back(receiver());
    tasks.push_back(sender());
    async_test::run_tasks(rt, std::move(tasks));
    EXPECT_EQ(got, send ? std::optional<int>(7) : std::nullopt) << send;
  }
}

TEST(OneShotTest, UntilReceivedGivesTheResultOfWorkThatEndsFirst) {
  Runtime rt({.workers = 2});
  auto [tx, rx] = make_oneshot<int>();
  async_test::GatedWork work;
  work.go.notify_one();
  EXPECT_EQ(async_test::run_with_deadline(rt, rx.until_received(work.run())), 42);
  auto done = []() -> awaitable<void> { co_return; };
  EXPECT_TRUE(async_test::run_with_deadline(rt, rx.until_received(done())));
  // The channel is untouched: the sender still reaches the receiver.
  EXPECT_TRUE(std::move(tx).send(1));
}

// Completing the channel (a value, or the sender dropped) interrupts the
// pending work, which has ended when until_received returns; a value that
// came stays for recv().
TEST(OneShotTest, CompletionInterruptsPendingWork) {
  Runtime rt({.workers = 4});
  for (bool send : {true, false}) {
    auto [tx, rx] = make_oneshot<int>();
    async_test::GatedWork work;
    bool ended_before_return = false;
    std::optional<int> result = -1;
    auto racer = [&]() -> awaitable<void> {
      result = co_await rx.until_received(work.run());
      ended_before_return = work.ended;
    };
    auto completer = [&, send]() -> awaitable<void> {
      while (!work.started) co_await sleep_for(1ms);
      if (send) {
        std::move(tx).send(5);
      } else {
        auto dropped = std::move(tx);
      }
    };
    std::vector<awaitable<void>> tasks;
    tasks.push_back(racer());
    tasks.push_back(completer());
    async_test::run_tasks(rt, std::move(tasks));
    EXPECT_EQ(result, std::nullopt) << send;
    EXPECT_TRUE(ended_before_return) << send;
    EXPECT_EQ(async_test::run_with_deadline(rt, rx.recv()),
              send ? std::optional<int>(5) : std::nullopt);
  }
}

}  // namespace
}  // namespace korvend
