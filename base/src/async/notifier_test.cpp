/*
 * Checks the stored permit and the timed waits, first in one task where the order is fixed, then
 * between two tasks on four workers. The racing tests judge by outcome alone, since the
 * interleaving varies: no wait may run out in the exchange, and one notification must show up
 * once.
 */
#include "base/src/async/notifier.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"

namespace korvend {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

TEST(NotifierTest, KeepsOnePermitWhenNobodyWaits) {
  Runtime rt({.workers = 2});
  Notifier notifier;
  auto body = [&]() -> awaitable<std::vector<bool>> {
    std::vector<bool> seen;
    notifier.notify_one();
    co_await notifier.wait();  // consumes the permit without suspending
    notifier.notify_one();
    notifier.notify_one();  // permits do not stack
    // Takes the single permit despite the zero timeout; the next wait finds none and times out,
    // giving {true, false}.
    seen.push_back(co_await notifier.wait_for(0ms));
    seen.push_back(co_await notifier.wait_for(1ms));
    co_return seen;
  };
  EXPECT_EQ(async_test::run_with_deadline(rt, body()), (std::vector<bool>{true, false}));
}

TEST(NotifierTest, TimedOutWaitLeavesTheNextNotificationAsPermit) {
  Runtime rt({.workers = 2});
  Notifier notifier;
  auto body = [&]() -> awaitable<std::vector<bool>> {
    std::vector<bool> seen;
    seen.push_back(co_await notifier.wait_for(1ms));
    // The timed-out wait must have left the queue by now, or this notification would go to it
    // instead of becoming the permit.
    notifier.notify_one();
    seen.push_back(co_await notifier.wait_until(std::chrono::steady_clock::now()));
    co_return seen;
  };
  EXPECT_EQ(async_test::run_with_deadline(rt, body()), (std::vector<bool>{false, true}));
}

// Two tasks on different threads take turns through two notifiers; a single
// lost wake-up would stall the exchange.
TEST(NotifierTest, PingPongAcrossThreads) {
  Runtime rt({.workers = 4});
  Notifier ping, pong;
  constexpr int kRounds = 500;
  int missed = 0;
  auto a = [&]() -> awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      // This side notifies before it waits and the other waits before it notifies, so at most one
      // notification is outstanding per notifier; if both waited first, neither could proceed
      // until a timeout.
      ping.notify_one();
      if (!co_await pong.wait_for(10s)) ++missed;
    }
  };
  auto b = [&]() -> awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      if (!co_await ping.wait_for(10s)) ++missed;
      pong.notify_one();
    }
  };
  std::vector<awaitable<void>> tasks;
  tasks.push_back(a());
  tasks.push_back(b());
  async_test::run_tasks(rt, std::move(tasks));
  EXPECT_EQ(missed, 0);
}

// A notification racing a waiter's timeout is delivered exactly once: either
// the wait reports it, or it is left as the permit.
TEST(NotifierTest, NotificationRacingATimeoutIsNeitherLostNorDoubled) {
  Runtime rt({.workers = 4});
  for (int round = 0; round < 300; ++round) {
    // A fresh notifier each round keeps a leftover permit from reaching the next one.
    Notifier notifier;
    bool waited = false;
    auto waiter = [&]() -> awaitable<void> {
      // The timeout cycles through 0 to 29 microseconds (round 31 waits 1), to vary which side
      // gets there first.
      waited = co_await notifier.wait_for(std::chrono::microseconds(round % 30));
    };
    auto notifier_task = [&]() -> awaitable<void> {
      notifier.notify_one();
      co_return;
    };
    std::vector<awaitable<void>> tasks;
    tasks.push_back(waiter());
    tasks.push_back(notifier_task());
    async_test::run_tasks(rt, std::move(tasks));
    // Runs after both tasks, so a zero timeout is enough to pick up a permit left behind.
    auto permit_left = [&]() -> awaitable<bool> { co_return co_await notifier.wait_for(0ms); };
    bool left = async_test::run_with_deadline(rt, permit_left());
    // Both true would mean the notification was doubled, both false that it was lost.
    EXPECT_NE(waited, left) << "round " << round;
  }
}

}  // namespace
}  // namespace korvend
