#include "daemon/src/store/wal_checkpointer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "daemon/src/store/sqlite.hpp"
#include "daemon/src/store/testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvend::store {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A WAL database whose commits hand their checkpoints to `checkpointer`
// from 10 pages of log on. The rows live in the log until a checkpoint
// copies them into the database file, which then grows.
class WalCheckpointerTest : public ::testing::Test {
 protected:
  void open(milliseconds quiet, int urgent_pages) {
    checkpointer_ = std::make_unique<WalCheckpointer>(path_, writers_, quiet, urgent_pages);
    Result<Connection> conn = Connection::open(path_.string());
    ASSERT_TRUE(conn) << conn.error().message();
    conn_.emplace(std::move(*conn));
    ASSERT_TRUE(conn_->execute_batch("PRAGMA journal_mode = WAL; CREATE TABLE t(v BLOB)"));
    // As the store does: each commit is told, the longer logs ask.
    conn_->hand_off_checkpoints(1, [this](int pages) {
      checkpointer_->committed();
      if (pages >= 10) checkpointer_->request(pages);
    });
    initial_size_ = std::filesystem::file_size(path_);
  }

  // Commits rows of about a page each for `how_long`.
  void write_for(milliseconds how_long) {
    for (Clock::time_point end = Clock::now() + how_long; Clock::now() < end;) {
      ASSERT_TRUE(conn_->execute_batch("INSERT INTO t VALUES (zeroblob(3000))"));
    }
  }

  bool checkpointed() const { return std::filesystem::file_size(path_) > initial_size_; }

  bool restart_pending() {
    std::lock_guard writing(writers_);
    return checkpointer_->log_restart_pending();
  }

  bool checkpointed_within(milliseconds limit) const {
    for (Clock::time_point end = Clock::now() + limit; Clock::now() < end;) {
      if (checkpointed()) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return checkpointed();
  }

  korvend::testing::TempDir tmp_;
  std::filesystem::path path_ = tmp_.path() / "db.sqlite";
  std::mutex writers_;
  std::unique_ptr<WalCheckpointer> checkpointer_;
  std::optional<Connection> conn_;
  std::uintmax_t initial_size_ = 0;
};

// Steady commits do not get a checkpoint each: it waits until the writers
// pause, and then copies the whole log back.
TEST_F(WalCheckpointerTest, WaitsForTheWritersToPause) {
  open(milliseconds(2000), 1'000'000);
  write_for(milliseconds(300));
  EXPECT_FALSE(checkpointed());
  EXPECT_TRUE(checkpointed_within(milliseconds(20'000)));
}

// A log that reaches the urgent size is checkpointed at once, pause or not.
TEST_F(WalCheckpointerTest, ALongLogIsCheckpointedWhileWritesGoOn) {
  open(milliseconds(60'000), 50);
  bool during = false;
  for (Clock::time_point end = Clock::now() + milliseconds(20'000);
       !during && Clock::now() < end;) {
    write_for(milliseconds(20));
    during = checkpointed();
  }
  EXPECT_TRUE(during);
}

// Whether the next commit may start the log over (and sync it): at first,
// as the log may be empty, and after a checkpoint that copied the whole log
// back; not after a commit, nor after a checkpoint that had to leave the
// frames a reader's snapshot does not reach.
TEST_F(WalCheckpointerTest, TellsWhenTheNextCommitMayStartTheLogOver) {
  const int urgent = 1'000'000;
  open(milliseconds(60'000), urgent);
  EXPECT_TRUE(restart_pending()) << "at first";
  ASSERT_TRUE(conn_->execute_batch("INSERT INTO t VALUES (zeroblob(3000))"));
  EXPECT_FALSE(restart_pending()) << "after a commit";
  ASSERT_TRUE(testing::checkpoint_now(*checkpointer_, urgent)) << "no checkpoint";
  EXPECT_TRUE(restart_pending()) << "after the whole log was copied back";
  ASSERT_TRUE(conn_->execute_batch("INSERT INTO t VALUES (zeroblob(3000))"));
  EXPECT_FALSE(restart_pending()) << "after the commit that started it over";

  Result<Connection> reader = Connection::open(path_.string());
  ASSERT_TRUE(reader) << reader.error().message();
  ASSERT_TRUE(reader->execute_batch("BEGIN; SELECT count(*) FROM t"));
  ASSERT_TRUE(conn_->execute_batch("INSERT INTO t VALUES (zeroblob(3000))"));
  ASSERT_TRUE(testing::checkpoint_now(*checkpointer_, urgent)) << "no checkpoint";
  EXPECT_FALSE(restart_pending()) << "after a checkpoint that left part of the log";
  ASSERT_TRUE(reader->execute_batch("COMMIT"));
  ASSERT_TRUE(testing::checkpoint_now(*checkpointer_, urgent)) << "no checkpoint";
  EXPECT_TRUE(restart_pending()) << "after the rest was copied back";
}

}  // namespace
}  // namespace korvend::store
