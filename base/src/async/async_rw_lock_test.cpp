#include "base/src/async/async_rw_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <string>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"

namespace korvend {
namespace {

using boost::asio::awaitable;

awaitable<void> yield_turn() { co_await boost::asio::post(boost::asio::use_awaitable); }

TEST(AsyncRwLockTest, ReadersShareWritersExclude) {
  AsyncRwLock lock;
  {
    auto r1 = lock.try_read();
    ASSERT_TRUE(r1);
    auto r2 = lock.try_read();
    EXPECT_TRUE(r2);
    EXPECT_FALSE(lock.try_write());
  }
  {
    auto w = lock.try_write();
    ASSERT_TRUE(w);
    EXPECT_FALSE(lock.try_read());
    EXPECT_FALSE(lock.try_write());
  }
  EXPECT_TRUE(lock.try_write());
}

// Records the order in which queued lock requests are served. The requests
// are started one after the other on one strand, so they queue in that order.
class RwLockOrderTest : public ::testing::Test {
 protected:
  awaitable<void> reader(std::string name) {
    auto guard = co_await lock_.read();
    record(name);
    co_await yield_turn();
    guard.unlock();  // before reporting, so the test never sees it still held
    ++finished_;
  }
  awaitable<void> writer(std::string name) {
    auto guard = co_await lock_.write();
    record(name);
    co_await yield_turn();
    guard.unlock();  // before reporting, so the test never sees it still held
    ++finished_;
  }
  void record(const std::string& name) {
    std::lock_guard lock(mu_);
    order_.push_back(name);
  }
  // Starts the requests in order and returns once all of them are queued.
  void queue_in_order(std::vector<awaitable<void>> requests) {
    for (auto& r : requests) boost::asio::co_spawn(strand_, std::move(r), boost::asio::detached);
    auto queued = std::make_shared<std::promise<void>>();
    boost::asio::post(strand_, [queued] { queued->set_value(); });
    async_test::Watchdog dog("requests queued");
    queued->get_future().wait();
  }
  std::vector<std::string> finish(int expected) {
    async_test::wait_until([&] { return finished_ == expected; }, "requests served");
    std::lock_guard lock(mu_);
    return order_;
  }

  Runtime rt_{{.workers = 4}};
  boost::asio::any_io_executor strand_ = rt_.make_strand();
  AsyncRwLock lock_;
  std::mutex mu_;
  std::vector<std::string> order_;
  std::atomic<int> finished_{0};
};

// Once a writer waits, later readers queue behind it: a steady flow of
// readers cannot starve the writer.
TEST_F(RwLockOrderTest, WaitingWriterHoldsBackNewReaders) {
  auto held = lock_.try_read();
  ASSERT_TRUE(held);
  std::vector<awaitable<void>> requests;
  requests.push_back(writer("w"));
  requests.push_back(reader("r"));
  queue_in_order(std::move(requests));
  EXPECT_FALSE(lock_.try_read());
  held->unlock();
  EXPECT_EQ(finish(2), (std::vector<std::string>{"w", "r"}));
}

// When a writer leaves, every reader queued so far goes in before the next
// writer: writers cannot starve readers either.
TEST_F(RwLockOrderTest, ReleasedWriterAdmitsQueuedReadersBeforeTheNextWriter) {
  auto held = lock_.try_write();
  ASSERT_TRUE(held);
  std::vector<awaitable<void>> requests;
  requests.push_back(reader("r1"));
  requests.push_back(writer("w2"));
  requests.push_back(reader("r2"));
  queue_in_order(std::move(requests));
  held->unlock();
  std::vector<std::string> order = finish(3);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order.back(), "w2");
}

TEST(AsyncRwLockTest, WritersSeeNoReaderAndReadersSeeWholeWrites) {
  Runtime rt({.workers = 4});
  AsyncRwLock lock;
  int a = 0, b = 0;  // a writer keeps them equal; readers must never see them differ
  std::atomic<bool> torn{false};
  std::atomic<int> readers_inside{0};
  std::atomic<bool> writer_with_readers{false};
  auto writer = [&]() -> awaitable<void> {
    for (int i = 0; i < 100; ++i) {
      auto guard = co_await lock.write();
      if (readers_inside != 0) writer_with_readers = true;
      ++a;
      co_await yield_turn();
      ++b;
    }
  };
  auto reader = [&]() -> awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      auto guard = co_await lock.read();
      ++readers_inside;
      if (a != b) torn = true;
      co_await yield_turn();
      if (a != b) torn = true;
      --readers_inside;
    }
  };
  std::vector<awaitable<void>> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(writer());
  for (int i = 0; i < 4; ++i) tasks.push_back(reader());
  async_test::run_tasks(rt, std::move(tasks));
  EXPECT_FALSE(torn);
  EXPECT_FALSE(writer_with_readers);
  EXPECT_EQ(a, 300);
  EXPECT_TRUE(lock.try_write());
}

}  // namespace
}  // namespace korvend
