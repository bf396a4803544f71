#include "daemon/src/sessions/queue/session_queue.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/src/async/test_support.hpp"
#include "base/src/async/within.hpp"

namespace korvend::daemon {
namespace {

using boost::asio::awaitable;

struct SessionQueueTest : ::testing::Test {
  // One worker: a spawned step joins its session's lane and waits on the
  // lane's lock in one go, before the next spawned step runs, so the order
  // the test sees steps join in is the order they wait in. With two, a step
  // held up between the two could be passed by the next one.
  Runtime rt{{.workers = 1}};
  SessionQueue queue;
  std::mutex mu;
  std::vector<std::string> order;  // guarded by mu

  // A step of `session` that notes `name` once it has its turn.
  awaitable<void> step(std::string session, std::string name) {
    SessionQueue::Turn turn = co_await queue.enter(session);
    std::lock_guard lock(mu);
    order.push_back(std::move(name));
  }
};

// Steps of one session take their turns in the order they asked for them,
// while a step of another session goes at once; a session's place in the
// queue is gone once nothing holds or waits for its turn.
TEST_F(SessionQueueTest, StepsOfOneSessionGoInArrivalOrderAndOthersPassBy) {
  SessionQueue::Turn held = async_test::run_with_deadline(rt, queue.enter("s"));
  for (const char* name : {"first", "second", "third"}) {
    const std::size_t before = queue.queued("s");
    rt.spawn(step("s", name));
    async_test::wait_until([&] { return queue.queued("s") == before + 1; }, "the step's arrival");
  }
  async_test::run_with_deadline(rt, step("other", "other"));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, std::vector<std::string>{"other"});
  }
  held.release();
  async_test::wait_until([&] { return queue.queued("s") == 0; }, "the steps' turns");
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"other", "first", "second", "third"}));
  EXPECT_EQ(queue.queued("other"), 0u);
}

// A step dropped while it waits for its turn leaves the queue: it never
// gets the turn, and the next step does.
TEST_F(SessionQueueTest, AStepDroppedWhileItWaitsLeavesTheQueue) {
  SessionQueue::Turn held = async_test::run_with_deadline(rt, queue.enter("s"));
  auto waits = [this]() -> awaitable<bool> {
    co_await step("s", "dropped");
    co_return true;
  };
  auto gives_up = [&]() -> awaitable<void> {
    awaitable<bool> waiting = waits();
    EXPECT_FALSE(co_await within(std::chrono::milliseconds(20), std::move(waiting)));
  };
  async_test::run_with_deadline(rt, gives_up());
  EXPECT_EQ(queue.queued("s"), 1u);  // the turn held
  rt.spawn(step("s", "next"));
  async_test::wait_until([&] { return queue.queued("s") == 2; }, "the next step's arrival");
  held.release();
  async_test::wait_until([&] { return queue.queued("s") == 0; }, "the next step's turn");
  std::lock_guard lock(mu);
  EXPECT_EQ(order, std::vector<std::string>{"next"});
}

}  // namespace
}  // namespace korvend::daemon
