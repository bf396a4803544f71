/*
 * Runs consolidation against a real state in a temporary directory and checks what it leaves in
 * memory, in the two JSONL files and in SQLite. Every test starts from the same five episodes, of
 * which only the "btc" group yields a summary. The failure tests block one file each, to show
 * which later steps still happen.
 */
#include "daemon/src/memory/consolidation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/src/async/test_support.hpp"
#include "base/src/clock.hpp"
#include "base/src/fs.hpp"
#include "daemon/src/memory/journal.hpp"
#include "daemon/src/state_testing.hpp"
#include "tests/support/sqlite_file.hpp"

namespace korvend::daemon {
namespace {

using korvend::testing::SqliteFile;
using Json = nlohmann::json;

// The content follows from the id, so "e1" holds "c-e1", which makes the summary's text
// predictable. The entry is dated one minute back, well inside the last day.
memory::MemoryEntry episode(std::string id, std::string tag) {
  memory::MemoryEntry e;
  e.id = id;
  e.namespace_ = "notes";
  e.content = "c-" + id;
  e.tags = {std::move(tag)};
  e.metadata = Json::object();
  e.created_at_ms = now_ms() - 60'000;
  return e;
}

// A file that cannot be read gives an empty list, the same as an empty file.
std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::vector<std::string> out;
  Result<std::string> text = fs::read_file_text(path);
  if (!text) return out;
  for (std::string_view line : fs::read_lines_for_journal(*text).lines) out.emplace_back(line);
  return out;
}

class ConsolidationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = testing::make_test_state(tmp_.path());
    // Nothing else is running yet, so the lock is free. Three episodes are tagged "btc" (e1, e3,
    // e4) and two "eth"; the expected single summary shows that two are not enough.
    auto store = state_.memory->try_lock();
    (*store)->entries = {episode("e1", "btc"), episode("e2", "eth"), episode("e3", "btc"),
                         episode("e4", "btc"), episode("e5", "eth")};
  }
  std::uint64_t consolidate() {
    return async_test::run_with_deadline(runtime_, consolidate_memories(state_));
  }
  std::filesystem::path memory_dir() const { return state_.config->memory_dir; }

  korvend::testing::TempDir tmp_;
  Runtime runtime_;
  AppState state_;
};

TEST_F(ConsolidationTest, ASummaryIsStoredAuditedAndLinkedToItsEpisodes) {
  EXPECT_EQ(consolidate(), 1u);

  std::vector<std::string> journal = file_lines(memories_jsonl_path(memory_dir()));
  ASSERT_EQ(journal.size(), 1u);
  Json summary = Json::parse(journal[0]);
  const std::string id = summary["id"];
  EXPECT_EQ(summary["content"], "Semantic summary (3 episodes tagged 'btc'): c-e1 | c-e3 | c-e4");
  EXPECT_EQ(summary["kind"], "semantic");
  EXPECT_EQ(summary["tags"], Json({"btc", "semantic_summary"}));
  EXPECT_EQ(summary["metadata"].dump(),
            R"({"__prov_origin":"consolidation","episode_count":3,"source":"consolidation"})");

  EXPECT_EQ(file_lines(links_jsonl_path(memory_dir())),
            (std::vector<std::string>{
                R"({"from_id":")" + id + R"(","to_id":"e1","relation":"summarizes"})",
                R"({"from_id":")" + id + R"(","to_id":"e3","relation":"summarizes"})",
                R"({"from_id":")" + id + R"(","to_id":"e4","relation":"summarizes"})"}));
  {
    // The inner block gives the lock back before the second consolidation below, which needs it.
    // Five episodes and one summary make six entries.
    auto store = state_.memory->try_lock();
    EXPECT_EQ((*store)->entries.size(), 6u);
    EXPECT_EQ((*store)->links.at(id).size(), 3u);
  }
  SqliteFile db(tmp_ / store::kDatabaseFileName);
  EXPECT_EQ(
      db.scalar("SELECT kind || '/' || (outcome_json IS NULL) FROM memory WHERE id = '" + id + "'"),
      "semantic/1");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM audit WHERE stream = 'memory_consolidation'"), "1");

  // The summary is semantic and is never grouped itself: the next run
  // summarises the same episodes again.
  EXPECT_EQ(consolidate(), 1u);
  // The second summary is appended as a new line and does not replace the first.
  EXPECT_EQ(file_lines(memories_jsonl_path(memory_dir())).size(), 2u);
}

TEST_F(ConsolidationTest, ALinkFileThatCannotBeWrittenKeepsTheLinksInMemory) {
  // A directory in the file's place makes every append fail, while the summary still counts.
  std::filesystem::create_directories(links_jsonl_path(memory_dir()));
  EXPECT_EQ(consolidate(), 1u);
  auto store = state_.memory->try_lock();
  EXPECT_EQ((*store)->links.begin()->second.size(), 3u);
  EXPECT_EQ(file_lines(memories_jsonl_path(memory_dir())).size(), 1u);
}

TEST_F(ConsolidationTest, AJournalThatCannotBeWrittenCountsNothing) {
  std::filesystem::create_directories(memories_jsonl_path(memory_dir()));
  EXPECT_EQ(consolidate(), 0u);
  // The entry stays in memory, without row, audit entry or links.
  auto store = state_.memory->try_lock();
  // Five episodes plus the summary, which was recorded before its journal line failed.
  EXPECT_EQ((*store)->entries.size(), 6u);
  EXPECT_TRUE((*store)->links.empty());
  EXPECT_FALSE(std::filesystem::exists(links_jsonl_path(memory_dir())));
}

}  // namespace
}  // namespace korvend::daemon
