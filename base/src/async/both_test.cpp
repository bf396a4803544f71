/*
 * Checks that both() overlaps its two coroutines and returns, or rethrows, only after the later
 * one has ended. Short sleeps set the order of events, and shared locals record it.
 */
#include "base/src/async/both.hpp"

#include <gtest/gtest.h>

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

// The first waits for what only the second does: run one after the other,
// they would never end.
TEST(BothTest, TheTwoRunSideBySideAndTheCallEndsWithTheLater) {
  Runtime rt({.workers = 2});
  // Appended to by both coroutines without a lock, which relies on the two never running at the
  // same instant.
  std::vector<std::string> steps;
  auto run = [&]() -> awaitable<void> {
    Notifier told;
    auto waiter = [&]() -> awaitable<void> {
      steps.push_back("first waits");
      co_await told.wait();
      steps.push_back("first told");
    };
    auto teller = [&]() -> awaitable<void> {
      co_await sleep_for(5ms);
      steps.push_back("second tells");
      told.notify_one();
      // Keeps the second running after the first has been told, so "both ended" coming last shows
      // that the call waited for it.
      co_await sleep_for(5ms);
      steps.push_back("second ends");
    };
    // Creating the awaitables runs nothing yet; both() starts them. The named lambdas live in this
    // frame until then, as their coroutines reach the captures through them.
    awaitable<void> first = waiter();
    awaitable<void> second = teller();
    co_await both(std::move(first), std::move(second));
    steps.push_back("both ended");
  };
  async_test::run_with_deadline(rt, run());
  EXPECT_EQ(steps, (std::vector<std::string>{"first waits", "second tells", "first told",
                                             "second ends", "both ended"}));
}

TEST(BothTest, AnExceptionComesOnceTheOtherHasEnded) {
  Runtime rt({.workers = 2});
  bool other_ended = false;
  std::string caught;
  auto run = [&]() -> awaitable<void> {
    auto thrower = []() -> awaitable<void> {
      co_await sleep_for(1ms);
      throw std::runtime_error("first failed");
    };
    auto slow = [&]() -> awaitable<void> {
      // Outlasts the 1 ms before the throw, so a both() that rethrew at once would leave
      // `other_ended` false.
      co_await sleep_for(20ms);
      other_ended = true;
    };
    awaitable<void> first = thrower();
    awaitable<void> second = slow();
    try {
      co_await both(std::move(first), std::move(second));
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  };
  async_test::run_with_deadline(rt, run());
  EXPECT_EQ(caught, "first failed");
  EXPECT_TRUE(other_ended);
}

}  // namespace
}  // namespace korvend
