/*
 * Checks UnboundedQueue from both ends: values come out once and in order, the end shows only
 * after the last sender has left and the queue is drained, and a departed receiver is visible to
 * senders. Some tests call the queue directly from the test thread, while others run recv() as a
 * coroutine on a four-worker Runtime. Blocking waits on coroutines sit under a Watchdog, so a lost
 * wake-up aborts the binary instead of hanging it.
 */
#include "base/src/async/unbounded_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/async/sleep.hpp"
#include "base/src/async/test_support.hpp"

namespace korvend {
namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Producers on several threads; the consumer gets every value once, each
// producer's values in order, and then the end of the queue.
TEST(UnboundedQueueTest, DeliversEverythingInOrderThenEnds) {
  Runtime rt({.workers = 4});
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  auto [tx, rx] = UnboundedQueue<std::pair<int, int>>::create();
  struct Tally {
    int received = 0;
    bool in_order = true;
    bool ended = false;
  } tally;
  // Captures nothing: parameters are kept in the coroutine frame, which therefore owns the
  // receiver. The tally is only referenced, and is read after run_tasks() has seen the task
  // finish.
  auto consume = [](UnboundedQueue<std::pair<int, int>>::Receiver rx,
                    Tally& tally) -> awaitable<void> {
    std::map<int, int> next;
    while (auto value = co_await rx.recv()) {
      // A producer's first expected number is 0, as the map creates it. After 0 and 1, receiving 3
      // compares against 2 and clears the flag.
      if (value->second != next[value->first]++) tally.in_order = false;
      ++tally.received;
    }
    tally.ended = true;
  };
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // The copy is made here, before the thread starts, so the sender count cannot reach zero while
    // producers are still being launched.
    producers.emplace_back([sender = tx, p] {
      for (int v = 0; v < kPerProducer; ++v) sender.send({p, v});
    });
  }
  { auto last = std::move(tx); }  // only the producers' copies keep it open
  std::vector<awaitable<void>> tasks;
  tasks.push_back(consume(std::move(rx), tally));
  async_test::run_tasks(rt, std::move(tasks));
  for (auto& t : producers) t.join();
  EXPECT_EQ(tally.received, kProducers * kPerProducer);
  EXPECT_TRUE(tally.in_order);
  EXPECT_TRUE(tally.ended);
}

TEST(UnboundedQueueTest, ValuesSentBeforeTheLastSenderLeftAreStillDelivered) {
  auto [tx, rx] = UnboundedQueue<int>::create();
  tx.send(1);
  tx.send(2);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(UnboundedQueueTest, WithoutReceiverSendsFailAndQueuedValuesAreFreed) {
  auto [tx, rx] = UnboundedQueue<std::shared_ptr<int>>::create();
  auto value = std::make_shared<int>(1);
  EXPECT_TRUE(tx.send(value));
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  // Only the local pointer is left: destroying the receiver also destroyed the copy held in the
  // queue.
  EXPECT_EQ(value.use_count(), 1);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(value));
  EXPECT_EQ(value.use_count(), 1);
}

TEST(UnboundedQueueTest, RecvLosingARaceKeepsItsValueForTheNextRecv) {
  Runtime rt({.workers = 4});
  auto [tx, rx] = UnboundedQueue<int>::create();
  auto body = [&]() -> awaitable<std::vector<int>> {
    std::vector<int> got;
    for (int round = 0; round < 20; ++round) {
      // The queue is empty, so the sleep must win, giving index 1. A -1 or -2 in the result would
      // break the comparison with 0 to 19.
      auto idle = co_await (rx.recv() || sleep_for(0ms));
      if (idle.index() != 1) got.push_back(-1);
      tx.send(round);
      got.push_back((co_await rx.recv()).value_or(-2));
    }
    co_return got;
  };
  std::vector<int> expected;
  for (int round = 0; round < 20; ++round) expected.push_back(round);
  EXPECT_EQ(async_test::run_with_deadline(rt, body()), expected);
}

awaitable<void> wait_for_value(awaitable<std::optional<int>> recv,
                               std::shared_ptr<std::promise<std::optional<int>>> result) {
  result->set_value(co_await std::move(recv));
}

TEST(UnboundedQueueTest, DestroyingTheReceiverEndsItsPendingRecv) {
  Runtime rt({.workers = 4});
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = UnboundedQueue<int>::create();
    auto receiver = std::make_unique<UnboundedQueue<int>::Receiver>(std::move(rx));
    auto result = std::make_shared<std::promise<std::optional<int>>>();
    // The pending recv() holds the queue's shared state itself, so it can outlive the Receiver.
    rt.spawn(wait_for_value(receiver->recv(), result));
    // Yielding on even rounds gives recv() a chance to suspend first; odd rounds favour
    // destruction before it looks.
    if (round % 2 == 0) std::this_thread::yield();
    receiver.reset();
    async_test::Watchdog dog("pending recv ended");
    EXPECT_EQ(result->get_future().get(), std::nullopt) << "round " << round;
    // The sender is still alive here, so the empty result came from the receiver's destruction.
    EXPECT_TRUE(tx.is_closed());
  }
}

}  // namespace
}  // namespace korvend
