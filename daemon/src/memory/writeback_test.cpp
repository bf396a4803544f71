#include "daemon/src/memory/writeback.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/src/async/test_support.hpp"
#include "base/src/fs.hpp"
#include "core/src/llm/request_gate.hpp"
#include "daemon/src/memory/journal.hpp"
#include "daemon/src/memory/mirror_queue.hpp"
#include "daemon/src/memory/search.hpp"
#include "daemon/src/memory/write.hpp"
#include "daemon/src/state_testing.hpp"
#include "daemon/src/store/embeddings.hpp"
#include "daemon/src/store/memory.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sqlite_file.hpp"
#include "tests/support/write_fault.hpp"

namespace korvend::daemon {
namespace {

using korvend::testing::embeddings_answer;
using korvend::testing::FakeAnswer;
using korvend::testing::FakeProvider;
using korvend::testing::kEmbeddingsPath;
using korvend::testing::SqliteFile;

memory::MemoryRecordInput record(std::string content) {
  memory::MemoryRecordInput input;
  input.namespace_ = "session:s1";
  input.content = std::move(content);
  input.tags = {"tool_outcome", "tool:memory_search"};
  input.metadata = {{"source", "agentic_loop"}};
  input.kind = memory::MemoryKind::kEpisodic;
  return input;
}

std::vector<std::string> journal_ids(const std::filesystem::path& memory_dir) {
  std::vector<std::string> ids;
  Result<std::string> text = fs::read_file_text(memories_jsonl_path(memory_dir));
  if (!text) return ids;
  for (std::string_view line : fs::read_lines_for_journal(*text).lines) {
    ids.push_back(nlohmann::json::parse(line)["id"]);
  }
  return ids;
}

class WritebackTest : public ::testing::Test {
 protected:
  void start(bool embedding) {
    state_ = embedding
                 ? testing::make_test_state_with_embedder(tmp_.path(), fake_.base_url(), "emb")
                 : testing::make_test_state(tmp_.path());
  }
  // A write-back, then what it queued for the store, written at once.
  void writeback(std::string content) {
    async_test::run_with_deadline(runtime_, agentic_memory_writeback(state_, record(content)));
    async_test::run_with_deadline(runtime_, write_memory_mirror(state_));
  }

  korvend::testing::TempDir tmp_;
  FakeProvider fake_;
  Runtime runtime_;
  AppState state_;
};

TEST_F(WritebackTest, TheEntryItsRowVectorAndAuditEntry) {
  start(true);
  fake_.enqueue(kEmbeddingsPath, embeddings_answer({{0.25, -1.5}}));
  writeback("  found it  ");

  std::vector<std::string> ids = journal_ids(state_.config->memory_dir);
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids[0];
  {
    auto store = state_.memory->try_lock();
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->entries.back().content, "found it");
    std::optional<std::span<const float>> vector = (*store)->embeddings.find(id);
    ASSERT_TRUE(vector);
    EXPECT_EQ(std::vector<float>(vector->begin(), vector->end()),
              (std::vector<float>{0.25f, -1.5f}));
  }
  EXPECT_EQ(fake_.requests_to(kEmbeddingsPath).at(0).body, R"({"input":"found it","model":"emb"})");

  // The vector is in the row, in the form start-up reads back.
  auto stored = store::load_embeddings(state_.store);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].first, id);
  EXPECT_EQ(store::decode_embedding((*stored)[0].second), (std::vector<float>{0.25f, -1.5f}));

  SqliteFile db(tmp_ / store::kDatabaseFileName);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM memory WHERE id = '" + id + "'"), "1");
  std::string payload =
      db.scalar("SELECT payload_json FROM audit WHERE stream = 'memory_writeback'");
  EXPECT_EQ(payload.rfind(R"({"created_at_ms":)", 0), 0u) << payload;
  EXPECT_NE(payload.find(R"("id":")" + id +
                         R"(","kind":"episodic","namespace":"session:s1",)"
                         R"("tags":["tool:memory_search","tool_outcome"]})"),
            std::string::npos)
      << payload;

  // A provider that fails leaves the entry without a vector.
  fake_.enqueue(kEmbeddingsPath, FakeAnswer::text(502, "down", "text/plain"));
  writeback("second");
  EXPECT_EQ(journal_ids(state_.config->memory_dir).size(), 2u);
  EXPECT_EQ(store::load_embeddings(state_.store)->size(), 1u);
}

// The model gate, closed while the kill switch is armed, keeps embedding
// requests back as it does model requests: the memory is still journaled,
// stored and found (lexically), without a vector, and the provider is not
// asked. Open again, vectors come again.
TEST_F(WritebackTest, UnderTheArmedSwitchTheEntryIsKeptWithoutAVector) {
  start(true);
  korvend::testing::LogCapture log("korvend_core=warn");
  state_.models->gate->close("kill switch engaged: stop");
  fake_.set_default(kEmbeddingsPath, embeddings_answer({{0.5}}));
  writeback("noted while armed");

  std::vector<std::string> ids = journal_ids(state_.config->memory_dir);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_FALSE((*state_.memory->try_lock())->embeddings.find(ids[0]));
  memory::MemorySearchQuery query;
  query.query = "armed";
  std::vector<memory::MemoryHit> hits =
      async_test::run_with_deadline(runtime_, search_memory(state_, query));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].entry.id, ids[0]);
  EXPECT_TRUE(fake_.requests_to(kEmbeddingsPath).empty());
  EXPECT_EQ(log.lines_with("embedding HTTP request failed: kill switch engaged: stop").size(), 2u);
  SqliteFile db(tmp_ / store::kDatabaseFileName);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM memory WHERE id = '" + ids[0] + "'"), "1");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM audit WHERE stream = 'memory_writeback'"), "1");
  EXPECT_TRUE(store::load_embeddings(state_.store)->empty());

  state_.models->gate->open();
  writeback("noted once disarmed");
  EXPECT_EQ(fake_.requests_to(kEmbeddingsPath).size(), 1u);
  EXPECT_EQ(store::load_embeddings(state_.store)->size(), 1u);
}

// Nobody waits for a write-back's row and audit entry: the write-backs of a
// burst are queued and written together shortly after, in the order queued.
TEST_F(WritebackTest, RowsAndAuditEntriesFollowTogetherShortlyAfter) {
  start(false);
  std::vector<boost::asio::awaitable<void>> burst;
  for (int i = 0; i < 5; ++i) {
    burst.push_back(agentic_memory_writeback(state_, record("step " + std::to_string(i))));
  }
  async_test::run_tasks(runtime_, std::move(burst));
  ASSERT_EQ(journal_ids(state_.config->memory_dir).size(), 5u);

  // The store opens with the first write.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto written = [this] {
    return std::filesystem::exists(tmp_ / store::kDatabaseFileName) &&
           SqliteFile(tmp_ / store::kDatabaseFileName)
                   .scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'audit'") == "1" &&
           SqliteFile(tmp_ / store::kDatabaseFileName)
                   .scalar("SELECT COUNT(*) FROM audit WHERE stream = 'memory_writeback'") == "5";
  };
  while (!written() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(written());
  SqliteFile db(tmp_ / store::kDatabaseFileName);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM memory"), "5");
  // In the journal's order, which is the order they were recorded in.
  std::vector<std::string> ids = journal_ids(state_.config->memory_dir);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_NE(db.scalar("SELECT payload_json FROM audit WHERE stream = 'memory_writeback' "
                        "ORDER BY id LIMIT 1 OFFSET " +
                        std::to_string(i))
                  .find(ids[i]),
              std::string::npos);
  }
}

// A run's held write-backs are written only when the run writes them, in
// the order they were held, each with the provenance it was held with (a
// session run names the connector's, a subagent's child none); their
// vectors follow.
TEST_F(WritebackTest, HeldMemoriesAreWrittenWhenTheRunWritesThem) {
  start(true);
  fake_.set_default(kEmbeddingsPath, embeddings_answer({{0.5}}));
  HeldWritebacks held;
  held.hold(record("first"));
  memory::MemoryRecordInput own = record("second");
  own.source_origin = "user";
  held.hold(std::move(own));
  held.hold(record("third"));
  EXPECT_TRUE(journal_ids(state_.config->memory_dir).empty());

  async_test::run_with_deadline(runtime_, held.write(state_));
  std::vector<std::string> ids = journal_ids(state_.config->memory_dir);
  ASSERT_EQ(ids.size(), 3u);
  {
    auto store = state_.memory->try_lock();
    ASSERT_TRUE(store);
    const std::vector<memory::MemoryEntry>& entries = (*store)->entries;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].content, "first");
    EXPECT_EQ(entries[1].content, "second");
    EXPECT_EQ(entries[2].content, "third");
    EXPECT_FALSE(entries[0].metadata.contains("__prov_origin"));
    EXPECT_EQ(entries[1].metadata["__prov_origin"], "user");
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto vectors = [this] {
    auto store = state_.memory->try_lock();
    return store ? (*store)->embeddings.size() : std::size_t{0};
  };
  while (vectors() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(vectors(), 3u);

  // Written once.
  async_test::run_with_deadline(runtime_, held.write(state_));
  EXPECT_EQ(journal_ids(state_.config->memory_dir).size(), 3u);
}

TEST_F(WritebackTest, EmptyContentWritesNothing) {
  start(false);
  writeback("   ");
  EXPECT_TRUE(journal_ids(state_.config->memory_dir).empty());
  EXPECT_TRUE((*state_.memory->try_lock())->entries.empty());
}

// The journal is the memory's record: without a store the entry is still
// journaled and kept, and the row and audit entry it could not have are
// logged.
TEST_F(WritebackTest, WithoutAStoreTheEntryIsStillJournaled) {
  start(false);
  // A regular file where the store's directory should be.
  std::ofstream(tmp_.path() / "blocked") << "x";
  state_.store.set_path(tmp_.path() / "blocked" / "korvend.sqlite");
  korvend::testing::LogCapture log;
  writeback("kept anyway");

  std::vector<std::string> ids = journal_ids(state_.config->memory_dir);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ((*state_.memory->try_lock())->entries.back().id, ids[0]);
  EXPECT_EQ(log.lines_with("insert_memory_row failed").size(), 1u);
  EXPECT_EQ(log.lines_with("audit chain append failed").size(), 1u);
}

// The journal is the record the store follows: an entry it refused gets no
// row, no audit entry and no vector, so the store never holds what the
// journal lacks; the entry is still searched until the daemon stops.
TEST_F(WritebackTest, AnEntryTheJournalRefusesGetsNothingInTheStore) {
  start(true);
  fake_.enqueue(kEmbeddingsPath, embeddings_answer({{0.5}}));
  fake_.enqueue(kEmbeddingsPath, embeddings_answer({{0.5}}));
  writeback("opens the store");
  ASSERT_EQ(journal_ids(state_.config->memory_dir).size(), 1u);
  {
    korvend::testing::FileWriteFault full({.path_part = "memories.jsonl"});
    ::testing::internal::CaptureStderr();
    writeback("refused");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("korvend agentic writeback: JSONL append failed for "), std::string::npos)
        << err;
    EXPECT_GT(full.failed(), 0u);
  }
  EXPECT_EQ(journal_ids(state_.config->memory_dir).size(), 1u);
  {
    auto store = state_.memory->try_lock();
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->entries.back().content, "refused");
    EXPECT_EQ((*store)->unjournaled.size(), 1u);
  }
  // Only the first write-back asked for a vector.
  EXPECT_EQ(fake_.requests_to(kEmbeddingsPath).size(), 1u);
  SqliteFile db(tmp_ / store::kDatabaseFileName);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM memory"), "1");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM audit WHERE stream = 'memory_writeback'"), "1");
}

TEST_F(WritebackTest, WritebacksBesideInvalidationsLeaveEachIdOnceInTheJournal) {
  start(false);
  // Entries to invalidate, each rewrite of the journal racing the write-backs.
  std::vector<boost::asio::awaitable<void>> seed;
  for (int i = 0; i < 20; ++i) seed.push_back(agentic_memory_writeback(state_, record("seed")));
  async_test::run_tasks(runtime_, std::move(seed));
  std::vector<std::string> seeded = journal_ids(state_.config->memory_dir);
  ASSERT_EQ(seeded.size(), 20u);

  std::vector<boost::asio::awaitable<void>> tasks;
  for (int i = 0; i < 40; ++i) {
    tasks.push_back(agentic_memory_writeback(state_, record("new " + std::to_string(i))));
    if (i < 20) {
      tasks.push_back([](AppState state, std::string id) -> boost::asio::awaitable<void> {
        co_await invalidate_memory(state, id, 5);
      }(state_, seeded[i]));
    }
  }
  async_test::run_tasks(runtime_, std::move(tasks));

  std::map<std::string, int> seen;
  for (const std::string& id : journal_ids(state_.config->memory_dir)) ++seen[id];
  EXPECT_EQ(seen.size(), 60u);
  for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << id;
}

}  // namespace
}  // namespace korvend::daemon
