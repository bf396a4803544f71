#include "daemon/src/store/short_write.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"
#include "daemon/src/store/testing.hpp"
#include "tests/support/sync_recorder.hpp"

namespace korvend::store {
namespace {

using boost::asio::awaitable;
using testing::TempDir;

// Where a write ran, seen from the coroutine that awaited it.
struct Ran {
  std::thread::id caller;
  bool on_caller_thread = false;
  bool after_holder = false;  // the connection's other holder had let go
};

// The job commits a row.
awaitable<Result<Ran>> short_write(const Store& store, const std::atomic<bool>& holder_done) {
  std::thread::id caller = std::this_thread::get_id();
  auto job = [caller, &holder_done](OpenStore& open) -> Result<Ran> {
    if (Status written = open.conn.execute_batch(
            "CREATE TABLE IF NOT EXISTS writes(v); INSERT INTO writes VALUES (1)");
        !written) {
      return fail(written.error());
    }
    return Ran{caller, std::this_thread::get_id() == caller, holder_done.load()};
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

// After a checkpoint copied the whole log back, the next commit starts the
// log over, which syncs the disk: the short write that makes it runs on the
// serial thread, not on its caller's, and commits; the one after runs on
// its caller again, and syncs nothing.
TEST(RunShortWriteTest, TheCommitThatStartsTheLogOverSyncsOffTheCaller) {
  TempDir tmp;
  Store store;
  store.set_path(tmp.path() / kDatabaseFileName);
  Runtime runtime{{.workers = 1}};
  const std::atomic<bool> no_holder{false};
  auto write = [&] {
    return async_test::run_with_deadline(runtime, short_write(store, no_holder));
  };
  ASSERT_TRUE(write());
  ASSERT_TRUE(testing::checkpoint_whole_log(store));
  {
    korvend::testing::SyncRecorder syncs;
    Result<Ran> restart = write();
    ASSERT_TRUE(restart) << restart.error().message();
    EXPECT_GT(syncs.count(std::string(kDatabaseFileName) + "-wal"), 0u)
        << "the log did not start over";
    EXPECT_EQ(syncs.count_on(restart->caller, kDatabaseFileName), 0u);
    EXPECT_FALSE(restart->on_caller_thread);
  }
  {
    korvend::testing::SyncRecorder syncs;
    Result<Ran> next = write();
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_TRUE(next->on_caller_thread);
    EXPECT_EQ(syncs.count(kDatabaseFileName), 0u);
  }
  Result<std::vector<std::int64_t>> rows =
      collect_statement(store, "SELECT count(*) FROM writes",
                        [](const Statement& row) { return row.column_integer(0); });
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, std::vector<std::int64_t>{3});
}

}  // namespace
}  // namespace korvend::store
