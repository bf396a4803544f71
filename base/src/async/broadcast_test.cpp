#include "base/src/async/broadcast.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <future>
#include <map>
#include <memory>
#include <string>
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
using Item = Broadcast<int>::Item;

// Everything ready for `rx` right now, up to and including the first Closed.
std::vector<Item> drain(const Broadcast<int>::Receiver& rx) {
  std::vector<Item> items;
  while (auto item = rx.try_recv()) {
    items.push_back(*item);
    if (std::holds_alternative<Closed>(*item)) break;
  }
  return items;
}

std::vector<Item> values(int from, int to) {
  std::vector<Item> items;
  for (int v = from; v < to; ++v) items.emplace_back(std::in_place_index<0>, v);
  return items;
}

std::vector<Item> concat(std::vector<Item> a, const std::vector<Item>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(BroadcastTest, CapacityIsRoundedUpToAPowerOfTwo) {
  const std::pair<std::size_t, std::size_t> cases[] = {
      {1, 1}, {2, 2}, {3, 4}, {64, 64}, {500, 512}, {1024, 1024}, {1025, 2048}};
  for (auto [asked, expected] : cases) {
    EXPECT_EQ(Broadcast<int>(asked).capacity(), expected) << asked;
  }
}

TEST(BroadcastTest, SendWithoutReceiversIsRefusedAndDropped) {
  Broadcast<int> tx(8);
  EXPECT_EQ(tx.send(1), 0u);
  auto rx = tx.subscribe();
  EXPECT_EQ(drain(rx), std::vector<Item>{}) << "a later receiver must not see the dropped value";
  EXPECT_EQ(tx.send(2), 1u);
  EXPECT_EQ(drain(rx), values(2, 3));
}

TEST(BroadcastTest, EveryReceiverSeesWhatWasSentWhileItExisted) {
  Broadcast<int> tx(8);
  auto early = tx.subscribe();
  EXPECT_EQ(tx.send(0), 1u);
  auto late = tx.subscribe();
  auto late2 = tx.subscribe();
  EXPECT_EQ(tx.send(1), 3u);
  EXPECT_EQ(tx.send(2), 3u);
  EXPECT_EQ(drain(early), values(0, 3));
  EXPECT_EQ(drain(late), values(1, 3));
  EXPECT_EQ(drain(late2), values(1, 3));
}

// A reader that fell behind loses the oldest values, is told how many, and
// goes on with the oldest value still kept.
TEST(BroadcastTest, SlowReceiverIsToldHowManyValuesItLost) {
  struct Case {
    std::size_t capacity;
    int sent;
    std::vector<Item> expected;
  };
  const Case cases[] = {
      {4, 4, values(0, 4)},
      {4, 5, concat({Lagged{1}}, values(1, 5))},
      {3, 10, concat({Lagged{6}}, values(6, 10))},
      {1024, 1100, concat({Lagged{76}}, values(76, 1100))},
  };
  for (const Case& c : cases) {
    Broadcast<int> tx(c.capacity);
    auto rx = tx.subscribe();
    for (int v = 0; v < c.sent; ++v) tx.send(v);
    EXPECT_EQ(drain(rx), c.expected) << "capacity " << c.capacity << ", sent " << c.sent;
  }
}

TEST(BroadcastTest, ClosesAfterTheLastSenderOnceDrained) {
  auto tx = std::make_unique<Broadcast<int>>(2);
  auto rx = tx->subscribe();
  tx->send(1);
  tx->send(2);
  tx->send(3);
  auto copy = std::make_unique<Broadcast<int>>(*tx);
  tx.reset();
  EXPECT_EQ(drain(rx), (std::vector<Item>{Lagged{1}, Item(2), Item(3)}))
      << "a remaining sender keeps the channel open";
  copy->send(4);
  copy.reset();
  EXPECT_EQ(drain(rx), (std::vector<Item>{Item(4), Closed{}}));
  EXPECT_EQ(drain(rx), std::vector<Item>{Closed{}});
}

// Taking many at once gives what as many try_recv() calls in a row would.
TEST(BroadcastTest, TryRecvManyTakesWhatIsReadyInOrderUpToItsLimit) {
  auto tx = std::make_unique<Broadcast<int>>(4);
  auto rx = tx->subscribe();
  std::vector<Item> got;
  EXPECT_EQ(rx.try_recv_many(got, 8), 0u);
  for (int v = 0; v < 6; ++v) tx->send(v);
  EXPECT_EQ(rx.try_recv_many(got, 0), 0u);
  EXPECT_EQ(rx.try_recv_many(got, 3), 3u);
  EXPECT_EQ(got, concat({Lagged{2}}, values(2, 4)));
  EXPECT_EQ(rx.try_recv_many(got, 8), 2u);
  tx->send(6);
  tx.reset();
  EXPECT_EQ(rx.try_recv_many(got, 8), 2u) << "stops after Closed";
  EXPECT_EQ(got, concat(concat({Lagged{2}}, values(2, 7)), {Closed{}}));
  EXPECT_EQ(drain(rx), std::vector<Item>{Closed{}});
}

TEST(BroadcastTest, ReceiverCountFollowsReceiversLifetimes) {
  Broadcast<int> tx(4);
  EXPECT_EQ(tx.receiver_count(), 0u);
  auto a = tx.subscribe();
  std::optional<Broadcast<int>::Receiver> b(tx.subscribe());
  EXPECT_EQ(tx.receiver_count(), 2u);
  Broadcast<int>::Receiver moved = std::move(*b);
  b.reset();
  EXPECT_EQ(tx.receiver_count(), 2u);
  moved = Broadcast<int>::Receiver();
  EXPECT_EQ(tx.receiver_count(), 1u);
  Broadcast<int> other_sender = tx;
  EXPECT_EQ(other_sender.receiver_count(), 1u);
}

// A value is freed once every receiver it was kept for has read it or gone.
TEST(BroadcastTest, ValuesAreFreedWhenNoReceiverNeedsThemAnyMore) {
  Broadcast<std::shared_ptr<int>> tx(8);
  auto reader = tx.subscribe();
  auto idle = std::make_unique<Broadcast<std::shared_ptr<int>>::Receiver>(tx.subscribe());
  auto value = std::make_shared<int>(7);
  tx.send(value);
  ASSERT_TRUE(reader.try_recv());
  EXPECT_EQ(value.use_count(), 2) << "the idle receiver still needs it";
  idle.reset();
  EXPECT_EQ(value.use_count(), 1);
}

TEST(BroadcastTest, RecvLosingARaceKeepsItsValueForTheNextRecv) {
  Runtime rt({.workers = 4});
  Broadcast<int> tx(8);
  auto rx = tx.subscribe();
  auto body = [&]() -> awaitable<std::vector<int>> {
    std::vector<int> got;
    for (int round = 0; round < 20; ++round) {
      // `||` flattens the Item variant: the timer's outcome is the last one.
      auto idle = co_await (rx.recv() || sleep_for(0ms));
      if (!std::holds_alternative<std::monostate>(idle)) got.push_back(-1);
      tx.send(round);
      auto item = co_await rx.recv();
      got.push_back(std::get<0>(item));
    }
    co_return got;
  };
  std::vector<int> expected;
  for (int round = 0; round < 20; ++round) expected.push_back(round);
  EXPECT_EQ(async_test::run_with_deadline(rt, body()), expected);
}

// Values sent with their wake-ups held reach a receiver waiting on the same
// thread only once the wake-ups are released, and then all at once: the
// receiver resumes once and finds every value ready. A send after the
// release wakes it again as usual.
TEST(BroadcastTest, HeldWakeUpsResumeAWaitingReceiverOnceForEveryValue) {
  Runtime rt({.workers = 1});
  Broadcast<int> tx(8);
  auto rx = tx.subscribe();
  auto body = [&]() -> awaitable<std::vector<std::vector<Item>>> {
    std::vector<std::vector<Item>> resumptions;
    auto reader = [&]() -> awaitable<void> {
      for (int round = 0; round < 2; ++round) {
        Item first = co_await rx.recv();
        std::vector<Item> got = {std::move(first)};
        rx.try_recv_many(got, 8);
        resumptions.push_back(std::move(got));
      }
    };
    spawn_here(reader());
    co_await yield_now();  // the reader waits now
    {
      Broadcast<int>::HeldWakeups held;
      for (int v = 0; v < 3; ++v) EXPECT_EQ(tx.send(v, held), 1u);
      co_await yield_now();
      EXPECT_TRUE(resumptions.empty()) << "the reader ran before the wake-ups were released";
      held.release();
    }
    co_await yield_now();
    tx.send(3);
    co_await yield_now();
    co_return resumptions;
  };
  std::vector<std::vector<Item>> expected = {values(0, 3), values(3, 4)};
  EXPECT_EQ(async_test::run_with_deadline(rt, body()), expected);
}

// recv_until() gives up at its deadline without taking anything, prefers a
// ready item (or lag report) over a deadline that already passed, and wakes
// for a value sent while it waits.
TEST(BroadcastTest, RecvUntilLooksAtTheChannelBeforeTheDeadline) {
  Runtime rt({.workers = 2});
  Broadcast<int> tx(2);
  auto rx = tx.subscribe();
  auto body = [&]() -> awaitable<std::vector<std::optional<Item>>> {
    std::vector<std::optional<Item>> got;
    const auto past = std::chrono::steady_clock::now() - 1s;
    got.push_back(co_await rx.recv_until(past));
    got.push_back(co_await rx.recv_until(std::chrono::steady_clock::now() + 1ms));
    for (int v = 0; v < 3; ++v) tx.send(v);
    got.push_back(co_await rx.recv_until(past));
    got.push_back(co_await rx.recv_until(past));
    got.push_back(co_await rx.recv_until(past));
    std::thread later([&tx] {
      std::this_thread::sleep_for(5ms);
      tx.send(7);
    });
    got.push_back(co_await rx.recv_until(std::chrono::steady_clock::now() + 60s));
    later.join();
    co_return got;
  };
  std::vector<std::optional<Item>> expected = {std::nullopt,
                                               std::nullopt,
                                               Item(Lagged{1}),
                                               Item(std::in_place_index<0>, 1),
                                               Item(std::in_place_index<0>, 2),
                                               Item(std::in_place_index<0>, 7)};
  EXPECT_EQ(async_test::run_with_deadline(rt, body()), expected);
  EXPECT_EQ(tx.receiver_count(), 1u);
}

// A sender that waits for room loses nothing for a receiver that reads, even
// one that reads slowly from another thread; a receiver that reads nothing
// until the patience runs out is given up on (has_room() holds, and it lags)
// until it reads again.
TEST(BroadcastTest, WaitingForRoomKeepsUpWithAReaderAndGivesUpOnAStalledOne) {
  Runtime rt({.workers = 2});
  Broadcast<int> tx(4);
  auto reading = tx.subscribe();
  constexpr int kValues = 2000;
  std::vector<Item> seen;
  std::thread reader([&] {
    for (int i = 0; i < kValues; ++i) {
      std::optional<Item> item;
      while (!(item = reading.try_recv())) std::this_thread::yield();
      seen.push_back(*item);
      if (i % 97 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  auto send_all = [&]() -> awaitable<void> {
    for (int v = 0; v < kValues; ++v) {
      if (!tx.has_room()) co_await tx.wait_for_room(60s);
      tx.send(v);
    }
  };
  async_test::run_with_deadline(rt, send_all());
  reader.join();
  EXPECT_EQ(seen, values(0, kValues));
  reading = Broadcast<int>::Receiver();

  // A receiver that reads nothing: the wait ends at its deadline, and the
  // sends after it do not wait for that receiver.
  auto stalled = tx.subscribe();
  for (int v = 0; v < 4; ++v) tx.send(v);
  EXPECT_FALSE(tx.has_room());
  auto give_up = [&]() -> awaitable<void> { co_await tx.wait_for_room(20ms); };
  async_test::run_with_deadline(rt, give_up());
  EXPECT_TRUE(tx.has_room());
  for (int v = 4; v < 10; ++v) tx.send(v);
  EXPECT_EQ(drain(stalled), concat({Item(Lagged{6})}, values(6, 10)));
  // Having read again, it is waited for again.
  for (int v = 10; v < 14; ++v) tx.send(v);
  EXPECT_FALSE(tx.has_room());
  // A waiting sender is let go when that receiver goes away.
  auto release = [&]() -> awaitable<void> {
    std::thread leaving([&stalled] {
      std::this_thread::sleep_for(5ms);
      stalled = Broadcast<int>::Receiver();
    });
    co_await tx.wait_for_room(60s);
    leaving.join();
  };
  async_test::run_with_deadline(rt, release());
  EXPECT_TRUE(tx.has_room());
}

// The patience is one budget for the waits while a receiver stays behind: a
// receiver that reads one value now and then, each read within the patience,
// still holds the sender up for at most the patience in all before it lags.
TEST(BroadcastTest, ASlowReaderSpendsThePatienceOfAllWaitsTogether) {
  Runtime rt({.workers = 2});
  Broadcast<int> tx(4);
  auto slow = tx.subscribe();
  for (int v = 0; v < 4; ++v) tx.send(v);
  std::atomic<bool> sending{true};
  std::vector<Item> seen;
  std::thread reader([&] {
    while (sending) {
      std::this_thread::sleep_for(20ms);
      if (auto item = slow.try_recv()) seen.push_back(*item);
    }
  });
  auto send_more = [&]() -> awaitable<void> {
    for (int v = 4; v < 40; ++v) {
      if (!tx.has_room()) co_await tx.wait_for_room(50ms);
      tx.send(v);
    }
  };
  async_test::run_with_deadline(rt, send_more());
  sending = false;
  reader.join();
  std::vector<Item> rest = drain(slow);
  seen.insert(seen.end(), rest.begin(), rest.end());
  // Given up on after a few reads: it lost values and learns so, where a
  // patience counted per wait would have waited for every one of its reads.
  std::vector<int> values_seen;
  std::size_t lost = 0;
  for (const Item& item : seen) {
    if (const auto* lag = std::get_if<Lagged>(&item)) lost += lag->missed;
    if (const auto* value = std::get_if<0>(&item)) values_seen.push_back(*value);
  }
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(values_seen.size() + lost, 40u);
  EXPECT_TRUE(std::is_sorted(values_seen.begin(), values_seen.end()));
  EXPECT_EQ(values_seen.back(), 39);
}

awaitable<void> wait_for_item(awaitable<Item> recv, std::shared_ptr<std::promise<Item>> result) {
  result->set_value(co_await std::move(recv));
}

// The receiver may vanish while its recv() is pending on another thread; the
// recv() then reports Closed, whichever happens first.
TEST(BroadcastTest, DestroyingAReceiverEndsItsPendingRecv) {
  Runtime rt({.workers = 4});
  Broadcast<int> tx(4);
  for (int round = 0; round < 200; ++round) {
    auto rx = std::make_unique<Broadcast<int>::Receiver>(tx.subscribe());
    auto result = std::make_shared<std::promise<Item>>();
    rt.spawn(wait_for_item(rx->recv(), result));
    if (round % 2 == 0) std::this_thread::yield();
    rx.reset();
    async_test::Watchdog dog("pending recv ended");
    EXPECT_EQ(result->get_future().get(), Item(Closed{})) << "round " << round;
  }
  EXPECT_EQ(tx.receiver_count(), 0u);
}

// Several senders on their own threads, several receivers on their own
// tasks, a small buffer so that receivers lag: each receiver must see every
// sender's values in order, and received plus lost must add up to the total.
TEST(BroadcastTest, ConcurrentSendersAndReceiversLoseNothingUnreported) {
  Runtime rt({.workers = 4});
  constexpr int kSenders = 3;
  constexpr int kPerSender = 3000;
  auto tx = std::make_unique<Broadcast<std::pair<int, int>>>(16);
  struct Tally {
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
    bool in_order = true;
    bool closed = false;
  };
  std::vector<Tally> tallies(4);
  std::vector<Broadcast<std::pair<int, int>>::Receiver> receivers;
  for (std::size_t i = 0; i < tallies.size(); ++i) receivers.push_back(tx->subscribe());

  auto receive = [](Broadcast<std::pair<int, int>>::Receiver rx, Tally& tally) -> awaitable<void> {
    std::map<int, int> last;
    for (;;) {
      auto item = co_await rx.recv();
      if (auto* v = std::get_if<0>(&item)) {
        ++tally.received;
        auto [it, fresh] = last.try_emplace(v->first, v->second);
        if (!fresh) {
          if (v->second <= it->second) tally.in_order = false;
          it->second = v->second;
        }
      } else if (auto* lag = std::get_if<Lagged>(&item)) {
        tally.lost += lag->missed;
      } else {
        tally.closed = true;
        co_return;
      }
    }
  };
  std::vector<awaitable<void>> tasks;
  for (std::size_t i = 0; i < tallies.size(); ++i) {
    tasks.push_back(receive(std::move(receivers[i]), tallies[i]));
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([sender = Broadcast<std::pair<int, int>>(*tx), s] {
      for (int v = 0; v < kPerSender; ++v) sender.send({s, v});
    });
  }
  tx.reset();
  std::thread closer([&] {
    for (auto& t : senders) t.join();
  });
  async_test::run_tasks(rt, std::move(tasks));
  closer.join();
  for (const Tally& t : tallies) {
    EXPECT_TRUE(t.in_order);
    EXPECT_TRUE(t.closed);
    EXPECT_EQ(t.received + t.lost, std::uint64_t{kSenders * kPerSender});
  }
}

}  // namespace
}  // namespace korvend
