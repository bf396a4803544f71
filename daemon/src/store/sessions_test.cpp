#include "daemon/src/store/sessions.hpp"

#include <gtest/gtest.h>

#include "daemon/src/store/testing.hpp"

namespace korvend::store {
namespace {

using testing::TempDir;

struct SessionsFixture : ::testing::Test {
  void SetUp() override { store.set_path(tmp / "korvend.sqlite"); }

  void exec(const std::string& sql) {
    Status done = with_connection(store, [&](Connection& conn) { return conn.execute_batch(sql); });
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }

  std::vector<std::string> texts(const std::string& sql) {
    auto rows = with_connection(store, [&](Connection& conn) -> Result<std::vector<std::string>> {
      Result<Statement> stmt = conn.prepare(sql);
      if (!stmt) return fail(stmt.error());
      return collect_rows(*stmt, [](const Statement& r) { return r.column_text(0); });
    });
    EXPECT_TRUE(rows) << sql << ": " << rows.error().message();
    return rows ? *rows : std::vector<std::string>{};
  }

  static PendingAction action(std::string session_id, std::string tool_call_id) {
    PendingAction a;
    a.id = "pend-1";
    a.session_id = std::move(session_id);
    a.tool_call_id = std::move(tool_call_id);
    a.tool_name = "place_note";
    return a;
  }

  TempDir tmp;
  Store store;
};

TEST_F(SessionsFixture, IncompleteSessionsAreTheUnfinishedOnesOldestFirst) {
  exec(R"sql(
    INSERT INTO sessions(id, status, goal, created_at_ms, updated_at_ms) VALUES
      ('done', 'completed', 'g', 1, 1), ('gone', 'aborted', 'g', 2, 2),
      ('bad', 'failed', 'g', 3, 3), ('err', 'error', 'g', 4, 4),
      ('late', 'open', 'later', 30, 31), ('early', 'pending', NULL, 10, 11),
      ('odd', 'Completed', 'caps', 20, 21);
    INSERT INTO checkpoints(session_id, ts_ms, checkpoint_json) VALUES
      ('early', 5, '{"n":1}'), ('early', 9, '{"n":3}'), ('early', 7, '{"n":2}'),
      ('late', 1, '{"tie":1}'), ('late', 1, '{"tie":2}');
  )sql");
  Result<std::vector<SessionRow>> rows = list_incomplete_sessions(store);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, (std::vector<SessionRow>{
                       {"early", "pending", std::nullopt, 10, 11, R"({"n":3})"},
                       {"odd", "Completed", "caps", 20, 21, std::nullopt},
                       // Checkpoints of one instant: the one stored last.
                       {"late", "open", "later", 30, 31, R"({"tie":2})"},
                   }));
}

TEST_F(SessionsFixture, IncompleteSessionsFailOnABadRow) {
  exec(
      "INSERT INTO sessions(id, status, created_at_ms, updated_at_ms) VALUES ('a', 'open', 1, 1),"
      " ('b', 'open', 'soon', 2)");
  Result<std::vector<SessionRow>> rows = list_incomplete_sessions(store);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "Invalid column type Text at index: 3, name: created_at_ms");
}

TEST_F(SessionsFixture, MessageRowsKeepAbsentColumnsAbsent) {
  exec(R"sql(
    INSERT INTO sessions(id, created_at_ms, updated_at_ms) VALUES ('s', 1, 1);
    INSERT INTO messages(session_id, seq, role, kind, content_json, tool_call_id, tool_name,
                         usage_json, ts_ms, tool_use_blocks_json, thinking_blocks_json)
      VALUES ('s', 1, 'assistant', 'summary', 'b', 'c1', 't', '{}', 6, '[1]', '[2]'),
             ('s', 0, 'user', NULL, 'a', NULL, NULL, NULL, 5, NULL, NULL);
  )sql");
  Result<std::vector<MessageRow>> rows = load_session_messages(store, "s");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  const MessageRow& user = (*rows)[0];
  EXPECT_EQ(user.seq, 0);
  EXPECT_EQ(user.content_json, "a");
  EXPECT_FALSE(user.kind || user.tool_call_id || user.tool_name || user.usage_json ||
               user.tool_use_blocks_json || user.thinking_blocks_json);
  const MessageRow& reply = (*rows)[1];
  EXPECT_EQ(reply.kind, "summary");
  EXPECT_EQ(reply.usage_json, "{}");
  EXPECT_EQ(reply.ts_ms, 6);
  EXPECT_EQ(reply.thinking_blocks_json, "[2]");
}

TEST_F(SessionsFixture, SyntheticToolResultTakesTheNextSeqOnce) {
  exec(R"sql(
    INSERT INTO sessions(id, created_at_ms, updated_at_ms) VALUES ('s', 1, 1);
    INSERT INTO messages(session_id, seq, role, content_json, ts_ms) VALUES
      ('s', 0, 'user', 'hi', 1),
      ('s', 1, 'assistant', 'calling', 2);
  )sql");
  PendingAction a = action("s", "call-9");
  write_orphan_tool_result(store, a, "daemon crashed mid-resume");
  write_orphan_tool_result(store, a, "daemon crashed mid-resume");

  EXPECT_EQ(texts("SELECT seq || '|' || role || '|' || typeof(kind) || '|' || content_json || '|' "
                  "|| tool_call_id || '|' || tool_name || '|' || typeof(usage_json) "
                  "FROM messages WHERE session_id = 's' AND seq >= 2 ORDER BY id"),
            std::vector<std::string>{
                R"(2|tool|null|{"error":"daemon crashed mid-resume","status":"error"}|call-9|)"
                R"(place_note|null)"});

  // A call that already has an answer gets none more, whoever wrote it.
  exec(
      "INSERT INTO messages(session_id, seq, role, content_json, tool_call_id, ts_ms) "
      "VALUES ('s', 3, 'tool', '{}', 'call-7', 3)");
  write_orphan_tool_result(store, action("s", "call-7"), "x");
  EXPECT_EQ(texts("SELECT CAST(count(*) AS TEXT) FROM messages WHERE tool_call_id = 'call-7'"),
            std::vector<std::string>{"1"});
}

TEST_F(SessionsFixture, SyntheticToolResultEscapesTheReason) {
  exec("INSERT INTO sessions(id, created_at_ms, updated_at_ms) VALUES ('s', 1, 1)");
  write_orphan_tool_result(store, action("s", "c"), "resume interrupted: \"quoted\"\nnext");
  EXPECT_EQ(texts("SELECT content_json FROM messages"),
            std::vector<std::string>{
                R"({"error":"resume interrupted: \"quoted\"\nnext","status":"error"})"});
  EXPECT_EQ(texts("SELECT CAST(seq AS TEXT) FROM messages"), std::vector<std::string>{"0"});
}

TEST_F(SessionsFixture, UnreadableHistoryGetsNoSyntheticResult) {
  // A stored message the reader refuses: the existing answer and the next
  // seq are unknown, so writing would risk a duplicate at seq 0.
  exec(R"sql(
    INSERT INTO sessions(id, created_at_ms, updated_at_ms) VALUES ('s', 1, 1);
    INSERT INTO messages(session_id, seq, role, content_json, tool_call_id, ts_ms)
      VALUES ('s', 0, 'tool', X'00', 'call-1', 1);
  )sql");
  write_orphan_tool_result(store, action("s", "call-1"), "daemon crashed mid-resume");
  EXPECT_EQ(texts("SELECT CAST(count(*) AS TEXT) FROM messages"), std::vector<std::string>{"1"});

  // A session that has no row is refused by the foreign key; nothing is written.
  write_orphan_tool_result(store, action("missing", "call-2"), "daemon crashed mid-resume");
  EXPECT_EQ(texts("SELECT CAST(count(*) AS TEXT) FROM messages"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace korvend::store
