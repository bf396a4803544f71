#include "daemon/src/store/log_batching_vfs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "daemon/src/store/sqlite.hpp"
#include "tests/support/sqlite_file.hpp"
#include "tests/support/temp_dir.hpp"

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

}  // namespace
}  // namespace korvend::store
