#include "base/src/async/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <vector>

#include "base/src/async/notifier.hpp"
#include "base/src/async/runtime.hpp"
#include "base/src/async/sleep.hpp"
#include "base/src/async/test_support.hpp"

namespace korvend {
namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

awaitable<void> yield() { co_await boost::asio::post(boost::asio::use_awaitable); }

TEST(AsyncMutexTest, ExcludesAcrossSuspensionsOnManyThreads) {
  Runtime rt({.workers = 4});
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  int counter = 0;  // guarded by `mutex` only
  auto worker = [&]() -> awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      auto guard = co_await mutex.lock();
      if (inside.fetch_add(1) != 0) overlapped = true;
      int seen = counter;
      co_await yield();  // held across a suspension, resumed on any worker
      counter = seen + 1;
      inside.fetch_sub(1);
    }
  };
  std::vector<awaitable<void>> tasks;
  for (int t = 0; t < 8; ++t) tasks.push_back(worker());
  async_test::run_tasks(rt, std::move(tasks));
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, 8 * 200);
}

// Waiters get the lock in arrival order, and an unlock hands it to the first
// of them, so a newcomer cannot slip in between.
TEST(AsyncMutexTest, HandsTheLockToWaitersInArrivalOrder) {
  Runtime rt({.workers = 4});
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);

  std::mutex log_mu;
  std::vector<int> order;
  std::atomic<int> finished{0};
  Notifier first_may_leave;
  auto waiter = [&](int id) -> awaitable<void> {
    auto guard = co_await mutex.lock();
    {
      std::lock_guard lock(log_mu);
      order.push_back(id);
    }
    // The first keeps the lock until the test has tried to barge in.
    if (id == 0) co_await first_may_leave.wait();
    co_await yield();
    guard.unlock();  // before reporting, so the test never sees it still held
    ++finished;
  };
  // One strand starts the waiters one after the other; a marker posted
  // behind them runs once all of them are queued.
  auto strand = rt.make_strand();
  for (int id = 0; id < 5; ++id) boost::asio::co_spawn(strand, waiter(id), boost::asio::detached);
  auto queued = std::make_shared<std::promise<void>>();
  boost::asio::post(strand, [queued] { queued->set_value(); });
  {
    async_test::Watchdog dog("waiters queued");
    queued->get_future().wait();
  }

  holder->unlock();
  EXPECT_FALSE(mutex.try_lock()) << "a newcomer overtook the queue";
  first_may_leave.notify_one();
  async_test::wait_until([&] { return finished == 5; }, "all waiters done");
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutexTest, CancelledLockDoesNotKeepTheLock) {
  Runtime rt({.workers = 4});
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  auto body = [&]() -> awaitable<std::size_t> {
    auto winner = co_await (mutex.lock() || sleep_for(1ms));
    co_return winner.index();
  };
  EXPECT_EQ(async_test::run_with_deadline(rt, body()), 1u);
  holder->unlock();
  EXPECT_TRUE(mutex.try_lock());
}

// Lock attempts that race a short timer while another task keeps taking and
// releasing the lock: whichever side wins each race, the lock must never be
// lost (handed to a waiter that went away) nor doubly owned.
TEST(AsyncMutexTest, RacingCancellationNeverLosesTheLock) {
  Runtime rt({.workers = 4});
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto critical = [&]() -> awaitable<void> {
    if (inside.fetch_add(1) != 0) overlapped = true;
    co_await yield();
    inside.fetch_sub(1);
  };
  auto impatient = [&]() -> awaitable<void> {
    for (int i = 0; i < 300; ++i) {
      auto winner = co_await (mutex.lock() || sleep_for(std::chrono::microseconds(i % 50)));
      if (auto* guard = std::get_if<0>(&winner)) {
        co_await critical();
        guard->unlock();
      }
    }
  };
  auto steady = [&]() -> awaitable<void> {
    for (int i = 0; i < 300; ++i) {
      auto guard = co_await mutex.lock();
      co_await critical();
    }
  };
  std::vector<awaitable<void>> tasks;
  tasks.push_back(impatient());
  tasks.push_back(impatient());
  tasks.push_back(steady());
  async_test::run_tasks(rt, std::move(tasks));
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutexTest, GuardReleasesExactlyOnce) {
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(mutex.try_lock());
  AsyncMutex::Guard moved = std::move(*first);
  first.reset();  // the moved-from guard owns nothing
  EXPECT_FALSE(mutex.try_lock());
  EXPECT_TRUE(moved.owns_lock());
  moved.unlock();
  moved.unlock();
  auto again = mutex.try_lock();
  EXPECT_TRUE(again);
  EXPECT_FALSE(mutex.try_lock());
}

}  // namespace
}  // namespace korvend
