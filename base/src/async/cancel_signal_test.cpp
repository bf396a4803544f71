/*
 * Exercises the signal on runtimes with several workers: waking waiters through copies, and racing
 * tasks that finish, throw, block or never start. GatedWork plays the long task, from which the
 * tests expect 42 once its gate is notified. Its started and ended flags show whether the task ran
 * and whether it was over when the race returned.
 */
#include "base/src/async/cancel_signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/src/async/notifier.hpp"
#include "base/src/async/runtime.hpp"
#include "base/src/async/sleep.hpp"
#include "base/src/async/test_support.hpp"

namespace korvend {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

TEST(CancelSignalTest, CancelWakesEveryWaiterOnEveryCopy) {
  Runtime rt({.workers = 4});
  CancelSignal signal;
  std::atomic<int> woken{0};
  // The signal is a by-value coroutine parameter, so each waiter waits through its own copy.
  auto waiter = [&](CancelSignal copy) -> awaitable<void> {
    co_await copy.cancelled();
    ++woken;
  };
  auto canceller = [&]() -> awaitable<void> {
    signal.cancel();
    signal.cancel();  // idempotent
    co_return;
  };
  std::vector<awaitable<void>> tasks;
  // Waiters are listed ahead of the canceller, but either may run first; a late waiter finds the
  // flag set and returns at once, so the count is 6 both ways.
  for (int i = 0; i < 6; ++i) tasks.push_back(waiter(signal));
  tasks.push_back(canceller());
  async_test::run_tasks(rt, std::move(tasks));
  EXPECT_EQ(woken, 6);
  EXPECT_TRUE(CancelSignal(signal).is_cancelled());
  EXPECT_FALSE(CancelSignal().is_cancelled());
}

TEST(CancelSignalTest, UntilCancelledReturnsTheResultOfAFinishedTask) {
  Runtime rt({.workers = 4});
  CancelSignal signal;
  async_test::GatedWork work;
  // Notified before the work runs, so the task can finish although the signal never fires.
  work.go.notify_one();
  auto body = [&]() -> awaitable<std::optional<int>> {
    co_return co_await signal.until_cancelled(work.run());
  };
  EXPECT_EQ(async_test::run_with_deadline(rt, body()), 42);
}

// The signal interrupts the task's pending wait, and until_cancelled returns
// only after the task has ended.
TEST(CancelSignalTest, UntilCancelledInterruptsThePendingTask) {
  Runtime rt({.workers = 4});
  CancelSignal signal;
  async_test::GatedWork work;
  bool ended_before_return = false;
  auto body = [&]() -> awaitable<std::optional<int>> {
    auto result = co_await signal.until_cancelled(work.run());
    ended_before_return = work.ended;
    co_return result;
  };
  // Waits for the work to start, because a signal fired earlier would make the race return without
  // running it, and `ended` would stay false.
  auto canceller = [&]() -> awaitable<void> {
    while (!work.started) co_await sleep_for(1ms);
    signal.cancel();
  };
  // Starts as 7, so the nullopt expected below can only come from the race.
  std::optional<int> result = 7;
  auto runner = [&]() -> awaitable<void> { result = co_await body(); };
  std::vector<awaitable<void>> tasks;
  tasks.push_back(runner());
  tasks.push_back(canceller());
  async_test::run_tasks(rt, std::move(tasks));
  EXPECT_EQ(result, std::nullopt);
  EXPECT_TRUE(ended_before_return);
}

TEST(CancelSignalTest, AlreadyCancelledSignalDoesNotStartTheTask) {
  Runtime rt({.workers = 2});
  CancelSignal signal;
  signal.cancel();
  async_test::GatedWork work;
  auto body = [&]() -> awaitable<std::optional<int>> {
    co_await signal.cancelled();  // returns at once
    co_return co_await signal.until_cancelled(work.run());
  };
  EXPECT_EQ(async_test::run_with_deadline(rt, body()), std::nullopt);
  EXPECT_FALSE(work.started);
}

TEST(CancelSignalTest, ExceptionOfAFinishedTaskIsRethrown) {
  Runtime rt({.workers = 2});
  CancelSignal signal;
  auto failing = []() -> awaitable<void> {
    throw std::runtime_error("tool crashed");
    // Not reached, but it makes the lambda a coroutine: the exception is raised when the task is
    // awaited, not when failing() is called.
    co_return;
  };
  auto body = [&]() -> awaitable<std::string> {
    try {
      co_await signal.until_cancelled(failing());
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(async_test::run_with_deadline(rt, body()), "tool crashed");
}

TEST(CancelSignalTest, UntilCancelledWithoutResultReportsCompletion) {
  Runtime rt({.workers = 2});
  CancelSignal signal;
  auto done = []() -> awaitable<void> { co_return; };
  auto body = [&]() -> awaitable<std::vector<bool>> {
    std::vector<bool> seen;
    seen.push_back(co_await signal.until_cancelled(done()));
    // From here the race returns false before starting done(), so `seen` ends as {true, false}.
    signal.cancel();
    seen.push_back(co_await signal.until_cancelled(done()));
    co_return seen;
  };
  EXPECT_EQ(async_test::run_with_deadline(rt, body()), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace korvend
