#include "base/src/async/wait_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/async/sleep.hpp"
#include "base/src/async/test_support.hpp"

namespace korvend::async_internal {
namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

std::size_t waiting(std::mutex& mu, WaitQueue& queue) {
  std::lock_guard lock(mu);
  return queue.size();
}

// The losing side of `||` must leave the queue: otherwise every idle stream
// tick would leave a dead waiter behind, and a wake-up could be spent on it.
TEST(WaitQueueTest, WaitThatLosesARaceLeavesTheQueue) {
  Runtime rt({.workers = 4});
  std::mutex mu;
  WaitQueue queue;
  auto body = [&]() -> awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      auto winner = co_await (wait_until_ready(mu, queue, [] { return false; }) || sleep_for(0ms));
      EXPECT_EQ(winner.index(), 1u);
    }
  };
  async_test::run_with_deadline(rt, body());
  EXPECT_EQ(waiting(mu, queue), 0u);
  std::lock_guard lock(mu);
  EXPECT_FALSE(queue.wake_one());
}

// wake_all() hands each executor its woken waiters together, in the order
// they waited; a handler that throws on the way costs the other waiters
// nothing.
TEST(WaitQueueTest, WakeAllResumesEveryWaiterInOrderPerExecutor) {
  boost::asio::io_context a;
  boost::asio::io_context b;
  std::mutex mu;
  WaitQueue queue;
  std::vector<std::string> resumed;  // written by a.poll() and b.poll() on this thread
  auto waiter = [&](std::string name) -> awaitable<void> {
    co_await wait_until_ready(mu, queue, [] { return false; });
    resumed.push_back(std::move(name));
  };
  boost::asio::co_spawn(a, waiter("a1"),
                        [](std::exception_ptr) { throw std::runtime_error("handler failed"); });
  a.poll();
  boost::asio::co_spawn(b, waiter("b1"), boost::asio::detached);
  b.poll();
  boost::asio::co_spawn(a, waiter("a2"), boost::asio::detached);
  boost::asio::co_spawn(a, waiter("a3"), boost::asio::detached);
  a.poll();
  ASSERT_EQ(waiting(mu, queue), 4u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(queue.wake_all(), 4u);
  }
  EXPECT_THROW(a.poll(), std::runtime_error);
  a.poll();
  b.poll();
  EXPECT_EQ(resumed, (std::vector<std::string>{"a1", "a2", "a3", "b1"}));
  EXPECT_EQ(waiting(mu, queue), 0u);
}

// Thousands of waiters of one thread woken at once resume in slices: work
// posted to that thread after the wake-up runs between them instead of after
// the last, and the waiters still resume in the order they waited.
TEST(WaitQueueTest, LargeWakeUpLetsOtherWorkOfTheThreadIn) {
  boost::asio::io_context io;
  std::mutex mu;
  WaitQueue queue;
  constexpr int kWaiters = 1000;
  std::vector<int> resumed;
  int resumed_before_other_work = -1;
  auto waiter = [&](int index) -> awaitable<void> {
    co_await wait_until_ready(mu, queue, [] { return false; });
    resumed.push_back(index);
  };
  for (int i = 0; i < kWaiters; ++i) boost::asio::co_spawn(io, waiter(i), boost::asio::detached);
  io.poll();
  ASSERT_EQ(waiting(mu, queue), static_cast<std::size_t>(kWaiters));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(queue.wake_all(), static_cast<std::size_t>(kWaiters));
  }
  boost::asio::post(io, [&] { resumed_before_other_work = static_cast<int>(resumed.size()); });
  io.poll();
  EXPECT_GT(resumed_before_other_work, 0);
  EXPECT_LT(resumed_before_other_work, kWaiters);
  std::vector<int> in_order(kWaiters);
  for (int i = 0; i < kWaiters; ++i) in_order[i] = i;
  EXPECT_EQ(resumed, in_order);
}

TEST(WaitQueueTest, DestroyingTheQueueAbortsItsWaiters) {
  Runtime rt({.workers = 2});
  std::mutex mu;
  auto queue = std::make_unique<WaitQueue>();
  auto outcome = std::make_shared<std::promise<boost::system::error_code>>();
  auto waiter =
      [](std::mutex& mu, WaitQueue& queue,
         std::shared_ptr<std::promise<boost::system::error_code>> outcome) -> awaitable<void> {
    try {
      co_await wait_until_ready(mu, queue, [] { return false; });
      outcome->set_value({});
    } catch (const boost::system::system_error& e) {
      outcome->set_value(e.code());
    }
  };
  rt.spawn(waiter(mu, *queue, outcome));
  async_test::wait_until([&] { return waiting(mu, *queue) == 1; }, "waiter registered");
  queue.reset();
  async_test::Watchdog dog("aborted waiter");
  EXPECT_EQ(outcome->get_future().get(), boost::asio::error::operation_aborted);
}

// A wake-up that arrives as the deadline passes is reported, never dropped.
TEST(WaitQueueTest, DeadlineWaitNeverLosesAWakeUp) {
  Runtime rt({.workers = 4});
  std::mutex mu;
  WaitQueue queue;
  for (int round = 0; round < 200; ++round) {
    bool delivered = false;  // set by whoever sees the wake-up
    bool woke_someone = false;
    auto waiter = [&]() -> awaitable<void> {
      bool got = co_await wait_until_ready(
          mu, queue, [] { return false; },
          std::chrono::steady_clock::now() + std::chrono::microseconds(round % 20));
      std::lock_guard lock(mu);
      if (got) delivered = true;
    };
    auto waker = [&]() -> awaitable<void> {
      std::lock_guard lock(mu);
      woke_someone = queue.wake_one();
      co_return;
    };
    std::vector<awaitable<void>> tasks;
    tasks.push_back(waiter());
    tasks.push_back(waker());
    async_test::run_tasks(rt, std::move(tasks));
    EXPECT_EQ(delivered, woke_someone) << "round " << round;
  }
}

}  // namespace
}  // namespace korvend::async_internal
