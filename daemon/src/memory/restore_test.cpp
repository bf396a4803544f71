/*
 * Tests the start-up step that copies journaled memories into the SQLite store when their rows are
 * missing. Two tests append entries to the journal, rebuild the daemon state from it and run the
 * restore coroutine, then read the database file through a separate connection. The batching test
 * instead passes its entries straight to the overload that takes a store. Memory rows and audit
 * entries are counted side by side, since a restored row has to come with its audit entry.
 */
#include "daemon/src/memory/restore.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/src/async/test_support.hpp"
#include "core/src/memory/entries.hpp"
#include "daemon/src/audit/chain_verify.hpp"
#include "daemon/src/memory/journal.hpp"
#include "daemon/src/state_testing.hpp"
#include "daemon/src/store/memory.hpp"
#include "tests/support/sqlite_file.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/write_fault.hpp"

namespace korvend::daemon {
namespace {

using korvend::testing::SqliteFile;

// The tags, namespace and timestamp are fixed, so entries differ only in id and content and the
// expected rows can be written out literally.
memory::MemoryEntry journaled(std::string id, std::string content) {
  memory::MemoryEntry e;
  e.id = std::move(id);
  e.namespace_ = "session:s1";
  e.content = std::move(content);
  e.tags = {"tool:memory_search", "tool_outcome"};
  e.metadata = nlohmann::json::object();
  e.created_at_ms = 1000;
  return e;
}

class MemoryRestoreTest : public ::testing::Test {
 protected:
  // Opens the database file afresh on each call, so it sees what was committed to disk and not
  // what the state under test holds in memory.
  std::vector<std::vector<std::optional<std::string>>> rows(const std::string& sql) {
    return SqliteFile(tmp_ / store::kDatabaseFileName).rows(sql);
  }
  std::string scalar(const std::string& sql) {
    return SqliteFile(tmp_ / store::kDatabaseFileName).scalar(sql);
  }
  // The start-up step over a state loaded from the journal as it is now;
  // what it printed on standard output.
  std::string restart_and_restore() {
    state_ = testing::make_test_state(tmp_.path());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The restore reports a failure on standard error and does not return it, so the captured text
    // has to be checked to notice one.
    async_test::run_with_deadline(runtime_, restore_memory_rows(state_));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    return ::testing::internal::GetCapturedStdout();
  }

  korvend::testing::TempDir tmp_;
  Runtime runtime_;
  // Built from tmp_, so it must stay declared after it. It is loaded before a test body runs and
  // does not hold entries the test journals later.
  AppState state_ = testing::make_test_state(tmp_.path());
};

// The journal holds memories whose rows a crash kept from being written:
// start-up writes those rows and their audit entries, once, and leaves the
// rows that were written and the memories the journal forgot alone.
TEST_F(MemoryRestoreTest, RowsTheJournalHoldsAndTheStoreLacksAreWrittenOnce) {
  const std::filesystem::path memory_dir = state_.config->memory_dir;
  memory::MemoryEntry stored = journaled("a", "stored before the crash");
  memory::MemoryEntry forgotten = journaled("c", "forgotten");
  forgotten.invalidated_at_ms = 2000;
  // Each entry stands for one case: a has a row, b has none and appears twice, c is invalidated, d
  // has none. Only b and d are to be restored, hence the count of 2.
  const std::vector<memory::MemoryEntry> journal = {stored, journaled("b", "lost 1"), forgotten,
                                                    journaled("b", "b again"),
                                                    journaled("d", "lost 2")};
  for (const memory::MemoryEntry& e : journal) ASSERT_TRUE(append_memory_entry(memory_dir, e));
  // a's row was written, with what its writer gave it.
  memory::MemoryEntry stored_row = stored;
  // Differs from the journal's content on purpose, so a restore that overwrote existing rows would
  // show up below.
  stored_row.content = "the row as written";
  ASSERT_TRUE(store::insert_memory_row(state_.store, stored_row));

  EXPECT_EQ(restart_and_restore(), "korvend memory: restored 2 row(s) from memories.jsonl\n");
  EXPECT_EQ(
      rows("SELECT id, content, namespace, kind, tags_json FROM memory ORDER BY id"),
      (std::vector<std::vector<std::optional<std::string>>>{
          {"a", "the row as written", "session:s1", "episodic",
           R"(["tool:memory_search","tool_outcome"])"},
          {"b", "lost 1", "session:s1", "episodic", R"(["tool:memory_search","tool_outcome"])"},
          {"d", "lost 2", "session:s1", "episodic", R"(["tool:memory_search","tool_outcome"])"}}));
  std::vector<std::vector<std::optional<std::string>>> audit =
      rows("SELECT payload_json FROM audit WHERE stream = 'memory_restore' ORDER BY id");
  ASSERT_EQ(audit.size(), 2u);
  // Index 1 is the first b, "lost 1". The later "b again" at index 3 gets neither a row nor an
  // audit entry.
  EXPECT_EQ(nlohmann::json::parse(*audit[0][0]), memory::memory_audit_payload(journal[1]));
  EXPECT_EQ(nlohmann::json::parse(*audit[1][0]), memory::memory_audit_payload(journal[4]));
  Result<std::optional<ChainBreak>> verified = verify_audit_chain_rows(state_.store);
  ASSERT_TRUE(verified) << verified.error().message();
  // An empty optional means that no break was found in the audit chain, so the restored entries
  // are linked correctly.
  EXPECT_FALSE(*verified);

  // The next start finds nothing to write.
  EXPECT_EQ(restart_and_restore(), "");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory"), "3");
  // Counts all streams. The row for a was inserted directly, without an audit entry, so only b and
  // d contribute.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit"), "2");
}

TEST_F(MemoryRestoreTest, ManyRowsAreWrittenInBatches) {
  std::vector<memory::MemoryEntry> entries;
  // Two full batches and 7 more, so the count is not a multiple of the batch size and the last,
  // partial batch must be written too.
  for (std::size_t i = 0; i < 2 * kMemoryRestoreBatch + 7; ++i) {
    entries.push_back(journaled("m" + std::to_string(i), "memory " + std::to_string(i)));
  }
  MemoryRestore restore = restore_memory_rows(state_.store, entries);
  ASSERT_TRUE(restore.status) << restore.status.error().message();
  EXPECT_EQ(restore.restored, entries.size());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory"), std::to_string(entries.size()));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit WHERE stream = 'memory_restore'"),
            std::to_string(entries.size()));
  // The same entries again: their ids now have rows, so none is written twice.
  EXPECT_EQ(restore_memory_rows(state_.store, entries).restored, 0u);
}

// A store that cannot be written restores nothing and says so; the next
// start, with room on the disk again, restores everything.
TEST_F(MemoryRestoreTest, AStoreThatFailsRestoresNothingUntilTheNextStart) {
  ASSERT_TRUE(append_memory_entry(state_.config->memory_dir, journaled("a", "lost")));
  // Must come before the fault is set up, because the counts after it read tables that have to
  // exist by then.
  ASSERT_TRUE(store::load_memory_row_ids(state_.store));  // the store exists
  // The fixture's state was loaded before the append above, so it is loaded again to pick up the
  // journaled entry.
  state_ = testing::make_test_state(tmp_.path());
  {
    // Makes writes to SQLite's write-ahead log fail while this object lives. The closing brace
    // ends the fault, which lets the later restart succeed.
    korvend::testing::SqliteWriteFault full({.path_part = "-wal"});
    ::testing::internal::CaptureStderr();
    async_test::run_with_deadline(runtime_, restore_memory_rows(state_));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "korvend memory restore failed: database or disk is full (code 13)\n");
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory"), "0");
  // Neither half of the pair may survive the failed write: an audit entry without its row would be
  // repeated by the next restore.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit"), "0");
  EXPECT_EQ(restart_and_restore(), "korvend memory: restored 1 row(s) from memories.jsonl\n");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit"), "1");
}

}  // namespace
}  // namespace korvend::daemon
