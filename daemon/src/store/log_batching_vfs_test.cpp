#include "daemon/src/store/log_batching_vfs.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "daemon/src/store/sqlite.hpp"
#include "tests/support/sqlite_file.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/write_fault.hpp"

namespace korvend::store {
namespace {

// Commits through the store's connection, which writes the log in batches:
// when a commit returns, all of its frames are in the log file, and a
// connection on SQLite's own VFS reads every committed row. The cases go
// from one page to a transaction larger than the batch limit and the page
// cache, which spills pages to the log before its commit, reads them back,
// and writes some of them again in place.
TEST(LogBatchingVfsTest, EachCommitIsInTheLogWhenItReturns) {
  korvend::testing::TempDir tmp;
  const std::filesystem::path path = tmp.path() / "db.sqlite";
  Result<Connection> conn = Connection::open(path.string());
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(conn->execute_batch(
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = 16;"
      "CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)"));
  int frames_in_log = 0;
  conn->hand_off_checkpoints(1, [&frames_in_log](int pages) { frames_in_log = pages; });
  korvend::testing::SqliteFile reader(path);
  const std::uintmax_t frame_size = 24 + std::stoul(reader.scalar("PRAGMA page_size"));

  struct Case {
    const char* what;
    const char* sql;
    const char* rows;
    const char* bytes;
  };
  const Case cases[] = {
      {"one small row", "INSERT INTO t(v) VALUES (zeroblob(100))", "1", "100"},
      {"twenty pages in one transaction",
       "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
       "INSERT INTO t(v) SELECT zeroblob(3000) FROM n; COMMIT",
       "21", "60100"},
      {"spilled, read back and rewritten before the commit",
       "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
       "INSERT INTO t(v) SELECT zeroblob(3000) FROM n; "
       "UPDATE t SET v = zeroblob(2000) WHERE k > 21 AND k % 2 = 0; "
       "CREATE TABLE sums AS SELECT sum(length(v)) AS s FROM t; COMMIT",
       "621", "1560100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status done = conn->execute_batch(c.sql);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(std::filesystem::file_size(tmp.path() / "db.sqlite-wal"),
              32 + static_cast<std::uintmax_t>(frames_in_log) * frame_size);
    EXPECT_EQ(reader.scalar("SELECT count(*) FROM t"), c.rows);
    EXPECT_EQ(reader.scalar("SELECT sum(length(v)) FROM t"), c.bytes);
  }
  // The sum read inside the spilling transaction saw its own rows.
  EXPECT_EQ(reader.scalar("SELECT s FROM sums"), "1560100");
  EXPECT_EQ(reader.scalar("PRAGMA integrity_check"), "ok");
}

using korvend::testing::SqliteWriteFault;
using korvend::testing::TempDir;

// A transaction that spills pages to the log before its commit: new pages,
// appended to the log as the page cache fills, the last of them still in
// the batch when the statement ends.
constexpr char kSpillingTransaction[] =
    "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
    "INSERT INTO t(v) SELECT zeroblob(3000) FROM n";
// Then it changes spilled pages again, which SQLite writes over their
// frames in place; at its commit it rewrites the frame headers from the
// first of those on, for their checksums.
constexpr char kRewritingTransaction[] =
    "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
    "INSERT INTO t(v) SELECT zeroblob(3000) FROM n; "
    "UPDATE t SET v = zeroblob(2000) WHERE k % 2 = 0";

// The store's connection on a WAL database with one row, a page cache small
// enough for the transactions below to spill, and no automatic checkpoint;
// with pages of `page_size` bytes when it is given.
Connection open_small_cache(const std::filesystem::path& path, int page_size = 0) {
  Result<Connection> conn = Connection::open(path.string());
  EXPECT_TRUE(conn) << conn.error().message();
  if (page_size != 0) {
    EXPECT_TRUE(conn->execute_batch("PRAGMA page_size = " + std::to_string(page_size)));
  }
  Status ready = conn->execute_batch(
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = 16;"
      "PRAGMA wal_autocheckpoint = 0; CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB);"
      "INSERT INTO t(v) VALUES (zeroblob(10))");
  EXPECT_TRUE(ready) << ready.error().message();
  return std::move(*conn);
}

// What a crash would leave: the database and its log copied elsewhere,
// opened there (SQLite recovers the log's commits by their checksums).
std::string rows_after_a_crash(const std::filesystem::path& path, const TempDir& into) {
  const std::filesystem::path copy = into.path() / "crashed.sqlite";
  std::filesystem::copy_file(path, copy);
  std::filesystem::copy_file(path.string() + "-wal", copy.string() + "-wal");
  korvend::testing::SqliteFile reader(copy);
  EXPECT_EQ(reader.scalar("PRAGMA integrity_check"), "ok");
  return reader.scalar("SELECT count(*) FROM t");
}

// The log's writes fail while a rolled-back transaction's spilled frames
// still wait in the batch: the rollback's end of the write transaction
// cannot write them, but it releases the write lock all the same, so other
// connections write on, and so does this one once the disk has room.
TEST(LogBatchingVfsTest, AFailedWriteAtARollbackStillReleasesTheWriteLock) {
  TempDir tmp;
  const std::filesystem::path path = tmp.path() / "db.sqlite";
  Connection conn = open_small_cache(path);
  // The rollback reads back the pages it keeps from the database file, not
  // from the log, so the batch is still full when the transaction ends.
  ASSERT_TRUE(conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
  ASSERT_TRUE(conn.execute_batch(kSpillingTransaction));
  {
    SqliteWriteFault full({.path_part = "-wal"});
    Status rolled_back = conn.execute_batch("ROLLBACK");
    EXPECT_TRUE(rolled_back) << rolled_back.error().message();
    ASSERT_GT(full.failed(), 0u) << "the batch held no frames at the rollback";
  }
  korvend::testing::SqliteFile other(path);
  other.exec("INSERT INTO t(v) VALUES ('other')");
  Status again = conn.execute_batch("INSERT INTO t(v) VALUES ('again')");
  EXPECT_TRUE(again) << again.error().message();
  EXPECT_EQ(other.scalar("SELECT group_concat(v) FROM t WHERE k > 1"), "other,again");
  EXPECT_EQ(rows_after_a_crash(path, tmp), "3");
}

// A commit whose last frame-header rewrite cannot be written fails, before
// any reader sees it, and leaves the log as it was: neither a success whose
// frames a crash would drop nor a hole under later commits. The write that
// fails is the commit's last write to the log, counted on a first run.
TEST(LogBatchingVfsTest, ACommitWhoseChecksumRewriteFailsFails) {
  auto run_to_commit = [](const std::filesystem::path& path) {
    Connection conn = open_small_cache(path);
    EXPECT_TRUE(conn.execute_batch(kRewritingTransaction));
    return conn;
  };
  TempDir counted;
  std::uint64_t log_writes = 0;
  {
    Connection conn = run_to_commit(counted.path() / "db.sqlite");
    SqliteWriteFault none({.pass = std::numeric_limits<std::uint64_t>::max(), .path_part = "-wal"});
    ASSERT_TRUE(conn.execute_batch("COMMIT"));
    log_writes = none.writes();
  }
  ASSERT_GT(log_writes, 1u);

  TempDir tmp;
  const std::filesystem::path path = tmp.path() / "db.sqlite";
  Connection conn = run_to_commit(path);
  {
    SqliteWriteFault last({.pass = log_writes - 1, .fail = 1, .path_part = "-wal"});
    Status committed = conn.execute_batch("COMMIT");
    EXPECT_EQ(last.failed(), 1u);
    EXPECT_FALSE(committed) << "a commit missing part of its log reported success";
  }
  korvend::testing::SqliteFile reader(path);
  EXPECT_EQ(reader.scalar("SELECT count(*) FROM t"), "1");
  EXPECT_EQ(rows_after_a_crash(path, tmp), "1");
  ASSERT_TRUE(conn.execute_batch("INSERT INTO t(v) VALUES ('later')"));
  EXPECT_EQ(reader.scalar("SELECT count(*) FROM t"), "2");
  TempDir second_crash;
  EXPECT_EQ(rows_after_a_crash(path, second_crash), "2");
}

// Each write of a commit failing in turn (to the log or to the shared index,
// whose file grows every 4062 frames or so), once or from then on: a commit
// that reports failure leaves nothing that a reader, or the recovery after a
// crash, finds; one that reports success is there for both. The commits
// range from one small row to those that start the log over, outgrow the
// batch, rewrite spilled frames, or add a region to the shared index.
TEST(LogBatchingVfsTest, ACommitThatReportsFailureLeavesNothingAtEveryWrite) {
  auto run = [](Connection& conn, const char* sql) {
    Status done = conn.execute_batch(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  };
  struct Shape {
    const char* what;
    // Committed once, before the copies each case starts from.
    std::function<void(Connection& conn, const int& frames_in_log)> setup;
    // Leaves the transaction to commit open.
    const char* open;
    int page_size = 0;
  };
  const Shape shapes[] = {
      {"one small row", nullptr, "BEGIN; INSERT INTO t(v) VALUES (zeroblob(100))"},
      {"the first commit of a log started over", nullptr,
       "PRAGMA wal_checkpoint(TRUNCATE); BEGIN; INSERT INTO t(v) VALUES (zeroblob(100))"},
      {"more pages than one batch holds", nullptr,
       "PRAGMA cache_size = 1000; BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
       "SELECT i + 1 FROM n WHERE i < 60) INSERT INTO t(v) SELECT zeroblob(3000) FROM n"},
      {"spilled frames rewritten", nullptr,
       "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
       "INSERT INTO t(v) SELECT zeroblob(3000) FROM n; "
       "UPDATE t SET v = zeroblob(2000) WHERE k IN (25, 26)"},
      {"frames past the shared index's first region",
       [&run](Connection& conn, const int& frames_in_log) {
         // The first region of the index covers 4062 frames; small pages
         // keep the log small.
         run(conn,
             "PRAGMA cache_size = 5000; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
             "SELECT i + 1 FROM n WHERE i < 3900) INSERT INTO t(v) SELECT zeroblob(600) FROM n");
         while (frames_in_log < 4040 && !::testing::Test::HasFatalFailure()) {
           run(conn, "INSERT INTO t(v) VALUES (zeroblob(600))");
         }
         ASSERT_LT(frames_in_log, 4062);
       },
       "PRAGMA cache_size = 1000; BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
       "SELECT i + 1 FROM n WHERE i < 40) INSERT INTO t(v) SELECT zeroblob(600) FROM n",
       1024},
  };
  // The log and the shared index; not the database file, which a commit in
  // WAL mode does not write.
  const std::string commit_files = "sqlite-";
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    TempDir base_dir;
    Connection base = open_small_cache(base_dir.path() / "db.sqlite", shape.page_size);
    if (shape.setup) {
      int frames_in_log = 0;
      base.hand_off_checkpoints(1, [&frames_in_log](int pages) { frames_in_log = pages; });
      shape.setup(base, frames_in_log);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    // A copy of the base (as a crash leaves it) with the transaction open.
    auto open_copy = [&](const TempDir& dir) {
      const std::filesystem::path path = dir.path() / "db.sqlite";
      std::filesystem::copy_file(base_dir.path() / "db.sqlite", path);
      std::filesystem::copy_file(base_dir.path() / "db.sqlite-wal", path.string() + "-wal");
      Result<Connection> conn = Connection::open(path.string());
      EXPECT_TRUE(conn) << conn.error().message();
      Status open = conn->execute_batch(
          std::string("PRAGMA cache_size = 16; PRAGMA wal_autocheckpoint = 0; ") + shape.open);
      EXPECT_TRUE(open) << open.error().message();
      return std::move(*conn);
    };
    std::uint64_t commit_writes = 0;
    std::string rows_before;
    std::string rows_after;
    {
      TempDir counted;
      Connection conn = open_copy(counted);
      korvend::testing::SqliteFile reader(counted.path() / "db.sqlite");
      rows_before = reader.scalar("SELECT count(*) FROM t");
      {
        SqliteWriteFault none(
            {.pass = std::numeric_limits<std::uint64_t>::max(), .path_part = commit_files});
        ASSERT_TRUE(conn.execute_batch("COMMIT"));
        commit_writes = none.writes();
      }
      rows_after = reader.scalar("SELECT count(*) FROM t");
      ASSERT_NE(rows_before, rows_after);
    }
    ASSERT_GT(commit_writes, 0u);
    for (std::uint64_t k = 1; k <= commit_writes; ++k) {
      for (const std::uint64_t fail : {std::uint64_t{1}, std::uint64_t{0}}) {
        SCOPED_TRACE("write " + std::to_string(k) + " of " + std::to_string(commit_writes) +
                     (fail == 1 ? " fails once" : " and every later one fail"));
        TempDir tmp;
        Connection conn = open_copy(tmp);
        Status committed;
        {
          SqliteWriteFault full({.pass = k - 1, .fail = fail, .path_part = commit_files});
          committed = conn.execute_batch("COMMIT");
          ASSERT_GT(full.failed(), 0u);
        }
        const std::string& expected = committed ? rows_after : rows_before;
        const std::string outcome = committed ? "committed" : committed.error().message();
        korvend::testing::SqliteFile reader(tmp.path() / "db.sqlite");
        EXPECT_EQ(reader.scalar("SELECT count(*) FROM t"), expected) << outcome;
        EXPECT_EQ(rows_after_a_crash(tmp.path() / "db.sqlite", tmp), expected) << outcome;
      }
    }
  }
}

// Bytes in the batch when SQLite marks the shared index (xShmBarrier, which
// returns nothing) stay there when the write fails: the log's next lock or
// sync writes them first, and fails while it cannot. Driven through the
// VFS's own methods, on bytes past the log's end that no reader looks at.
TEST(LogBatchingVfsTest, AFailedFlushAtABarrierIsKeptAndReportedNext) {
  struct Case {
    const char* what;
    std::function<int(sqlite3*, sqlite3_file* log)> next;
  };
  const Case cases[] = {
      {"a read, which locks the shared index",
       [](sqlite3* db, sqlite3_file*) {
         return sqlite3_exec(db, "SELECT count(*) FROM t", nullptr, nullptr, nullptr);
       }},
      {"a sync of the log",
       [](sqlite3*, sqlite3_file* log) { return log->pMethods->xSync(log, SQLITE_SYNC_NORMAL); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::filesystem::path path = tmp.path() / "db.sqlite";
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(
        path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, log_batching_vfs());
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(db, &sqlite3_close);
    ASSERT_EQ(opened, SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode = WAL; CREATE TABLE t(v);"
                           "INSERT INTO t VALUES (1)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_file* database = nullptr;
    sqlite3_file* log = nullptr;
    ASSERT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &database), SQLITE_OK);
    ASSERT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log), SQLITE_OK);
    sqlite3_int64 end = 0;
    ASSERT_EQ(log->pMethods->xFileSize(log, &end), SQLITE_OK);
    const std::vector<char> bytes(100, 'k');
    ASSERT_EQ(log->pMethods->xWrite(log, bytes.data(), 100, end), SQLITE_OK);
    {
      SqliteWriteFault full({.path_part = "-wal"});
      database->pMethods->xShmBarrier(database);
      EXPECT_EQ(full.failed(), 1u);
      EXPECT_EQ(c.next(db, log), SQLITE_FULL);
    }
    EXPECT_EQ(c.next(db, log), SQLITE_OK);
    std::ifstream file(path.string() + "-wal", std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(file), {}};
    EXPECT_EQ(written.substr(static_cast<std::size_t>(end)), std::string(100, 'k'));
    EXPECT_EQ(sqlite3_exec(db, "INSERT INTO t VALUES (2)", nullptr, nullptr, nullptr), SQLITE_OK);
  }
}

}  // namespace
}  // namespace korvend::store
