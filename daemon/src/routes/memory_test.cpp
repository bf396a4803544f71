#include "daemon/src/routes/memory.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "base/src/async/test_support.hpp"
#include "base/src/fs.hpp"
#include "daemon/src/memory/journal.hpp"
#include "daemon/src/memory/restore.hpp"
#include "daemon/src/routes/api_testing.hpp"
#include "daemon/src/state_testing.hpp"
#include "tests/support/sqlite_file.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/write_fault.hpp"

namespace korvend::daemon {
namespace {

using Json = nlohmann::json;
using korvend::testing::FileWriteFault;
using korvend::testing::SqliteFile;
using korvend::testing::SqliteWriteFault;
using korvend::testing::WriteFaultOptions;

// The memory routes' answers when what they write cannot be written: a
// route answers ok only for what the journal, the memories' record, holds.
class MemoryRouteFailureTest : public ::testing::Test {
 protected:
  MemoryRouteFailureTest() { testing::use_test_token(state_); }
  // The answers go through the router and are checked against the API
  // description.
  http::Response write(const std::string& content) {
    http::Request request = api_request("POST", "/api/memory");
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = Json{{"namespace", "n"}, {"content", content}}.dump();
    return testing::dispatch_checked(runtime_, state_, std::move(request));
  }
  http::Response invalidate(const std::string& id) {
    return testing::dispatch_checked(runtime_, state_,
                                     api_request("POST", "/api/memory/" + id + "/invalidate"));
  }
  static http::Request api_request(std::string method, std::string target) {
    http::Request request;
    request.method = std::move(method);
    request.target = std::move(target);
    return request;
  }
  std::string written_id(const std::string& content) {
    http::Response r = write(content);
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body)["entry"]["id"];
  }
  std::string journal() const {
    return *fs::read_file_bytes(memories_jsonl_path(state_.config->memory_dir));
  }
  bool valid_in_memory(const std::string& id) {
    auto store = state_.memory->try_lock();
    for (const memory::MemoryEntry& e : (*store)->entries) {
      if (e.id == id) return !e.invalidated_at_ms;
    }
    ADD_FAILURE() << id << " is not in memory";
    return false;
  }
  std::string count(const std::string& sql) {
    return SqliteFile(tmp_ / store::kDatabaseFileName).scalar(sql);
  }

  korvend::testing::TempDir tmp_;
  Runtime runtime_;
  AppState state_ = testing::make_test_state(tmp_.path());
};

// A memory refused with 500 stays searchable until the daemon stops, but a
// later rewrite of the journal (an invalidation) does not store it after the
// answer said it was not stored.
TEST_F(MemoryRouteFailureTest, AMemoryWhoseJournalLineFailsIsAnswered500) {
  const std::string first = written_id("first");  // the journal and the store exist
  const std::string before = journal();
  {
    FileWriteFault full(WriteFaultOptions{.path_part = "memories.jsonl"});
    http::Response r = write("second");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"j({"error":"No space left on device (os error 28)","ok":false})j");
  }
  EXPECT_EQ(journal(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory"), "1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE stream = 'memory_write'"), "1");
  EXPECT_EQ(invalidate(first).status, 200);
  EXPECT_EQ(journal().find("second"), std::string::npos) << journal();
}

// The journal holds the memory, so it is stored, its answer naming what
// the store could not take: the row and the audit entry follow from the
// journal at the next start.
TEST_F(MemoryRouteFailureTest, AMemoryWhoseRowFailsIsKeptAndItsRowFollowsAtTheNextStart) {
  written_id("first");
  std::string id;
  {
    SqliteWriteFault full(WriteFaultOptions{.path_part = "-wal"});
    http::Response r = write("second");
    ASSERT_EQ(r.status, 200) << r.body;
    Json answer = Json::parse(r.body);
    id = answer["entry"]["id"];
    EXPECT_EQ(answer["missing_record"],
              "memory row and audit entry could not be stored: database or disk is full (code 13)")
        << r.body;
  }
  EXPECT_NE(journal().find(id), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory WHERE id = '" + id + "'"), "0");

  state_ = testing::make_test_state(tmp_.path());
  testing::use_test_token(state_);
  ::testing::internal::CaptureStdout();
  async_test::run_with_deadline(runtime_, restore_memory_rows(state_));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "korvend memory: restored 1 row(s) from memories.jsonl\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory WHERE id = '" + id + "'"), "1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE stream = 'memory_restore' AND "
                  "json_extract(payload_json, '$.id') = '" +
                  id + "'"),
            "1");
}

TEST_F(MemoryRouteFailureTest, AnInvalidationThatIsNotSavedIsAnswered500AndUndone) {
  const std::string id = written_id("funding rates");
  const std::string before = journal();
  {
    FileWriteFault full(WriteFaultOptions{.path_part = "memories.jsonl"});
    http::Response r = invalidate(id);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body,
              R"j({"error":"the memory journal could not be rewritten: No space left on device )j"
              R"j((os error 28)","ok":false})j");
  }
  EXPECT_EQ(journal(), before);
  EXPECT_TRUE(valid_in_memory(id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE stream = 'memory_invalidate'"), "0");

  // Once the disk has room, the same invalidation goes through.
  http::Response r = invalidate(id);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Json::parse(r.body)["invalidated_at_ms"].is_number_integer()) << r.body;
  EXPECT_FALSE(valid_in_memory(id));
  EXPECT_NE(journal().find(R"("invalidated_at_ms":)"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE stream = 'memory_invalidate'"), "1");
}

// An invalidation whose audit entry the store refuses is taken back from the
// journal; only when the journal refuses that too does it stand, its answer
// naming the audit entry that is missing.
TEST_F(MemoryRouteFailureTest, AnInvalidationWithoutItsAuditEntryIsUndoneOrSaysSo) {
  const std::string calibrate = written_id("basis");
  const std::string id = written_id("funding rates");
  std::uint64_t rewrite_writes = 0;
  {
    // The writes one rewrite of this journal makes.
    FileWriteFault counting(
        {.pass = std::numeric_limits<std::uint64_t>::max(), .path_part = "memories.jsonl"});
    ASSERT_EQ(invalidate(calibrate).status, 200);
    rewrite_writes = counting.writes();
  }
  ASSERT_GT(rewrite_writes, 0u);
  const std::string before = journal();
  {
    SqliteWriteFault full;
    http::Response r = invalidate(id);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"j({"error":"the memory invalidation's audit entry could not be stored: )j"
                      R"j(database or disk is full (code 13)","ok":false})j");
    EXPECT_EQ(journal(), before);
    EXPECT_TRUE(valid_in_memory(id));

    FileWriteFault undo_refused({.pass = rewrite_writes, .path_part = "memories.jsonl"});
    r = invalidate(id);
    EXPECT_EQ(r.status, 200) << r.body;
    Json answer = Json::parse(r.body);
    EXPECT_EQ(answer["missing_record"],
              "memory invalidation audit entry could not be stored: database or disk is full (code "
              "13)");
    EXPECT_GT(undo_refused.failed(), 0u);
  }
  EXPECT_FALSE(valid_in_memory(id));
  EXPECT_NE(journal(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE stream = 'memory_invalidate'"), "1");
  EXPECT_EQ(Json::parse(invalidate(id).body)["already_invalidated"], true);
}

// A journal that could not be read at start-up is never rewritten, so no
// invalidation can be saved while the daemon runs.
TEST_F(MemoryRouteFailureTest, AnInvalidationOverAnUnreadJournalIsAnswered500) {
  const std::string id = written_id("funding rates");
  (*state_.memory->try_lock())->journal_unreadable = true;
  http::Response r = invalidate(id);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Json::parse(r.body),
            Json({{"error", "the memory journal could not be rewritten: " +
                                memories_jsonl_path(state_.config->memory_dir).string() +
                                " could not be read at start-up; it is left as it is"},
                  {"ok", false}}));
  EXPECT_TRUE(valid_in_memory(id));
}

}  // namespace
}  // namespace korvend::daemon
