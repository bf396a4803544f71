#include "daemon/src/store/short_write.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"
#include "daemon/src/store/testing.hpp"

namespace korvend::store {
namespace {

using boost::asio::awaitable;
using testing::TempDir;

// Where a write ran, seen from the coroutine that awaited it.
struct Ran {
  bool on_caller_thread = false;
  bool after_holder = false;  // the connection's other holder had let go
};

// The job reads the journal mode: it needs the open connection.
awaitable<Result<Ran>> short_write(const Store& store, const std::atomic<bool>& holder_done) {
  std::thread::id caller = std::this_thread::get_id();
  auto job = [caller, &holder_done](OpenStore& open) -> Result<Ran> {
    if (Status alive = open.conn.execute_batch("SELECT 1"); !alive) return fail(alive.error());
    return Ran{std::this_thread::get_id() == caller, holder_done.load()};
  };
  co_return co_await run_short_write(store, std::move(job));
}

// A write on a store that is not open yet opens it on the serial thread; on
// a free connection it runs where it was awaited; while another thread holds
// the connection it waits, off the caller's thread, for the holder to let go.
TEST(RunShortWriteTest, RunsOnTheCallerOnlyWhenTheConnectionIsFree) {
  TempDir tmp;
  Store store;
  store.set_path(tmp.path() / kDatabaseFileName);
  Runtime runtime{{.workers = 1}};
  std::atomic<bool> holder_done{false};

  Result<Ran> first = async_test::run_with_deadline(runtime, short_write(store, holder_done));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->on_caller_thread);

  Result<Ran> free = async_test::run_with_deadline(runtime, short_write(store, holder_done));
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_TRUE(free->on_caller_thread);

  std::atomic<bool> holding{false};
  std::thread holder([&] {
    Status held = with_open_store(store, [&](OpenStore&) -> Status {
      holding = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      holder_done = true;
      return {};
    });
    EXPECT_TRUE(held);
  });
  while (!holding) std::this_thread::yield();
  Result<Ran> busy = async_test::run_with_deadline(runtime, short_write(store, holder_done));
  holder.join();
  ASSERT_TRUE(busy) << busy.error().message();
  EXPECT_FALSE(busy->on_caller_thread);
  EXPECT_TRUE(busy->after_holder);
}

}  // namespace
}  // namespace korvend::store
