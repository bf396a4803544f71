#include "daemon/src/store/sessions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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

  // The text of the column of each row.
  std::vector<std::string> texts(const std::string& sql, int column = 0) {
    auto rows = with_connection(store, [&](Connection& conn) -> Result<std::vector<std::string>> {
      Result<Statement> stmt = conn.prepare(sql);
      if (!stmt) return fail(stmt.error());
      return collect_rows(*stmt, [column](const Statement& r) { return r.column_text(column); });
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

  // The query plan of `query`, one detail a line, on a store opened anew
  // after `index` was dropped (as a file made before the index existed).
  std::string plan_without_old_index(const std::string& index, const std::string& query,
                                     const std::string& earlier_sql = "") {
    exec("DROP INDEX " + index);
    if (!earlier_sql.empty()) exec(earlier_sql);
    Store reopened;
    reopened.set_path(tmp / "korvend.sqlite");
    Result<std::string> plan = with_connection(
        reopened, [&](Connection& conn) { return testing::query_plan(conn, query); });
    EXPECT_TRUE(plan) << plan.error().message();
    return plan ? *plan : std::string();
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

// Pages of the unfinished sessions: sessions created at the same instant keep
// the order their rows were made in, so consecutive pages neither repeat nor
// skip one.
TEST_F(SessionsFixture, IncompleteSessionsComeInPages) {
  exec(R"sql(
    INSERT INTO sessions(id, status, created_at_ms, updated_at_ms) VALUES
      ('t2', 'open', 5, 1), ('t1', 'open', 5, 1), ('x', 'completed', 1, 1),
      ('a', 'pending', 2, 1), ('z', 'open', 9, 1), ('t0', 'open', 5, 1);
  )sql");
  struct Case {
    std::int64_t limit, offset;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {-1, 0, {"a", "t2", "t1", "t0", "z"}},
      {2, 0, {"a", "t2"}},
      {2, 2, {"t1", "t0"}},
      {2, 4, {"z"}},
      {5, 0, {"a", "t2", "t1", "t0", "z"}},
      {3, 5, {}},
      {3, 100, {}},
  };
  for (const Case& c : cases) {
    Result<std::vector<SessionRow>> rows = list_incomplete_sessions(store, c.limit, c.offset);
    ASSERT_TRUE(rows) << rows.error().message();
    std::vector<std::string> ids;
    for (const SessionRow& row : *rows) ids.push_back(row.id);
    EXPECT_EQ(ids, c.ids) << c.limit << " " << c.offset;
  }
}

// The incomplete list walks its partial index, which holds only unfinished
// sessions, instead of reading and sorting every session. A file made before
// the index existed gets it when it is opened; one that holds the index's
// earlier form, whose NOT IN list cost every status write a temporary table,
// gets it in its place.
TEST_F(SessionsFixture, IncompleteListingReadsItsIndexOfOldFilesToo) {
  const std::string earlier =
      "CREATE INDEX idx_sessions_incomplete_created_at ON sessions(created_at_ms) "
      "WHERE status NOT IN ('completed', 'aborted', 'failed', 'error')";
  for (const std::string& before : {std::string(), earlier}) {
    SCOPED_TRACE(before);
    std::string plan = plan_without_old_index(
        "idx_sessions_unfinished_created_at",
        "SELECT s.id FROM sessions s WHERE s.status <> 'completed' AND s.status <> 'aborted' "
        "AND s.status <> 'failed' AND s.status <> 'error' "
        "ORDER BY s.created_at_ms ASC, s.rowid ASC LIMIT 100 OFFSET 100",
        before);
    EXPECT_NE(plan.find("USING INDEX idx_sessions_unfinished_created_at"), std::string::npos)
        << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    EXPECT_EQ(texts("SELECT name FROM sqlite_master WHERE name LIKE 'idx_sessions_%created_at'"),
              std::vector<std::string>{"idx_sessions_unfinished_created_at"});
  }
  // A status write evaluates the index's condition without a temporary table.
  std::vector<std::string> program =
      texts("EXPLAIN UPDATE sessions SET status = 'completed' WHERE id = 'a'", 1);
  EXPECT_EQ(std::count(program.begin(), program.end(), "OpenEphemeral"), 0);
}

TEST_F(SessionsFixture, IncompleteSessionsFailOnABadRow) {
  exec(
      "INSERT INTO sessions(id, status, created_at_ms, updated_at_ms) VALUES ('a', 'open', 1, 1),"
      " ('b', 'open', 'soon', 2)");
  Result<std::vector<SessionRow>> rows = list_incomplete_sessions(store);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "Invalid column type Text at index: 3, name: created_at_ms");
}

// "id|status|goal|host|label|created|updated" of every session, by id.
std::string session_rows(SessionsFixture& f) {
  std::vector<std::string> rows = f.texts(
      "SELECT id || '|' || status || '|' || COALESCE(goal, '-') || '|' || COALESCE(host_id, '-') "
      "|| '|' || COALESCE(client_label, '-') || '|' || created_at_ms || '|' || updated_at_ms "
      "FROM sessions ORDER BY id");
  std::string out;
  for (const std::string& row : rows) out += row + "\n";
  return out;
}

TEST_F(SessionsFixture, UpsertCreatesThenKeepsWhatTheNewValuesLeaveOut) {
  ASSERT_TRUE(upsert_session(store, {"s", "open", "goal", "h1", "desk", 10}));
  ASSERT_TRUE(upsert_session(store, {"s", "error", std::nullopt, std::nullopt, std::nullopt, 20}));
  EXPECT_EQ(session_rows(*this), "s|error|goal|h1|desk|10|20\n");
  ASSERT_TRUE(upsert_session(store, {"s", "open", "", "h2", std::nullopt, 30}));
  EXPECT_EQ(session_rows(*this), "s|open||h2|desk|10|30\n");
}

// A finished run's "completed" keeps a status the run stored itself; any
// other status replaces what is stored, and a missing row is created.
TEST_F(SessionsFixture, StoredGoalTellsNoRowAndNullFromText) {
  exec(R"sql(
    INSERT INTO sessions(id, goal, created_at_ms, updated_at_ms) VALUES
      ('null', NULL, 1, 1), ('empty', '', 1, 1), ('text', 'find', 1, 1);
  )sql");
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"none", std::nullopt}, {"null", std::nullopt}, {"empty", ""}, {"text", "find"}};
  for (const auto& [id, expected] : cases) {
    Result<std::optional<std::string>> goal = read_session_goal(store, id);
    ASSERT_TRUE(goal) << goal.error().message();
    EXPECT_EQ(*goal, expected) << id;
  }
}

TEST_F(SessionsFixture, ListingIsNewestUpdateFirstUpToTheLimit) {
  exec(R"sql(
    INSERT INTO sessions(id, status, created_at_ms, updated_at_ms) VALUES
      ('a', 'open', 1, 5), ('b', 'completed', 2, 9), ('c', 'open', 3, 7);
    INSERT INTO checkpoints(session_id, ts_ms, checkpoint_json) VALUES ('c', 1, '{"n":1}');
  )sql");
  Result<std::vector<SessionRow>> two = list_sessions(store, 2);
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(*two, (std::vector<SessionRow>{{"b", "completed", std::nullopt, 2, 9, std::nullopt},
                                           {"c", "open", std::nullopt, 3, 7, R"({"n":1})"}}));
  EXPECT_EQ(list_sessions(store, 100)->size(), 3u);
}

// The listing walks the update-time index instead of sorting every row, and
// a file made before the index existed gets it when it is opened.
TEST_F(SessionsFixture, ListingReadsTheUpdateTimeIndexOfOldFilesToo) {
  std::string joined =
      plan_without_old_index("idx_sessions_updated_at",
                             "SELECT s.id FROM sessions s ORDER BY s.updated_at_ms DESC LIMIT 100");
  EXPECT_NE(joined.find("USING INDEX idx_sessions_updated_at"), std::string::npos) << joined;
  EXPECT_EQ(joined.find("TEMP B-TREE"), std::string::npos) << joined;
}

// Deleting a session takes every row that belongs to it, and only those;
// deleting named sessions keeps the others whole.
TEST_F(SessionsFixture, DeletionTakesTheSessionsRowsAndPendingActions) {
  exec(R"sql(
    INSERT INTO sessions(id, created_at_ms, updated_at_ms) VALUES ('a', 1, 1), ('b', 1, 1),
      ('c', 1, 1);
    INSERT INTO messages(session_id, seq, role, content_json, ts_ms) VALUES
      ('a', 0, 'user', 'x', 1), ('b', 0, 'user', 'y', 1), ('c', 0, 'user', 'z', 1);
    INSERT INTO session_events VALUES ('a', 1, 1, '{}'), ('b', 1, 1, '{}'), ('c', 1, 1, '{}');
    INSERT INTO goals VALUES ('g1', 'a', NULL, 'generic', 's', 'pending', NULL, 1, 1),
      ('g2', 'b', NULL, 'generic', 's', 'pending', NULL, 1, 1);
    INSERT INTO checkpoints(session_id, ts_ms, checkpoint_json) VALUES ('a', 1, '{}'),
      ('c', 1, '{}');
    INSERT INTO tool_calls VALUES ('t1', 'a', 'k', 't', '{}', NULL, 'ok', 1, NULL);
    INSERT INTO pending_actions(id, session_id, tool_call_id, connector_id, tool_name,
        capability_json, args_json, status, created_at_ms, updated_at_ms) VALUES
      ('p1', 'a', 'c', 'k', 't', '{}', '{}', 'pending', 1, 1),
      ('p2', 'a', 'c', 'k', 't', '{}', '{}', 'executed', 1, 1),
      ('p3', 'b', 'c', 'k', 't', '{}', '{}', 'pending', 1, 1),
      ('p4', 'gone', 'c', 'k', 't', '{}', '{}', 'pending', 1, 1);
  )sql");
  auto remaining = [&] {
    return texts(
        "SELECT COALESCE(group_concat(session_id, ','), '') FROM (SELECT session_id FROM messages "
        "UNION ALL "
        "SELECT session_id FROM session_events UNION ALL SELECT session_id FROM goals UNION ALL "
        "SELECT session_id FROM checkpoints UNION ALL SELECT session_id FROM tool_calls UNION "
        "ALL SELECT session_id FROM pending_actions UNION ALL SELECT id FROM sessions ORDER BY "
        "1)");
  };
  Result<bool> deleted = delete_session_rows(store, "a");
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_TRUE(*deleted);
  EXPECT_EQ(remaining(), std::vector<std::string>{"b,b,b,b,b,c,c,c,c,gone"});
  EXPECT_EQ(delete_session_rows(store, "a"), false);

  // The ids of the rows and those only pending actions name.
  EXPECT_EQ(list_session_ids(store), (std::vector<std::string>{"b", "c", "gone"}));
  Result<std::int64_t> named = delete_sessions(store, {"b", "gone", "zz"});
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(*named, 1);
  EXPECT_EQ(remaining(), std::vector<std::string>{"c,c,c,c"});
  EXPECT_EQ(delete_sessions(store, {}), 0);
  EXPECT_EQ(delete_sessions(store, {"c"}), 1);
  EXPECT_EQ(remaining(), std::vector<std::string>{""});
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

TEST_F(SessionsFixture, AppendedMessageTakesTheNextSeq) {
  exec(R"sql(
    INSERT INTO sessions(id, created_at_ms, updated_at_ms) VALUES ('s', 1, 1), ('t', 1, 1);
    INSERT INTO messages(session_id, seq, role, content_json, ts_ms) VALUES
      ('s', 0, 'user', 'hi', 1),
      ('s', 4, 'assistant', 'there', 2);
  )sql");
  MessageRow row;
  row.seq = 99;  // not used
  row.role = "user";
  row.content_json = "next";
  row.ts_ms = 7;
  ASSERT_TRUE(append_session_message(store, "s", row));
  ASSERT_TRUE(append_session_message(store, "t", row));
  EXPECT_EQ(texts("SELECT session_id || '|' || seq || '|' || role || '|' || content_json || '|' || "
                  "ts_ms || '|' || typeof(kind) FROM messages WHERE content_json = 'next' "
                  "ORDER BY session_id"),
            (std::vector<std::string>{"s|5|user|next|7|null", "t|0|user|next|7|null"}));
}

// Each way a tool answer is written drops the note of its call out in the
// same write, and no note of another call or session; other rows drop none.
TEST_F(SessionsFixture, EveryWriteOfAToolAnswerDropsItsCallsNoteAlone) {
  MessageRow answer;
  answer.role = "tool";
  answer.content_json = "{}";
  answer.tool_call_id = "c1";
  answer.tool_name = "memory_search";
  answer.ts_ms = 5;
  MessageRow asking = answer;
  asking.role = "assistant";
  asking.tool_call_id.reset();
  asking.tool_name.reset();
  asking.tool_use_blocks_json = R"([{"id":"c1","type":"tool_use"}])";
  auto in_transaction = [this](const std::function<Status(OpenStore&)>& write) {
    return with_open_store(store, [&write](OpenStore& open) -> Status {
      Result<Transaction> tx = Transaction::begin(open.conn);
      if (!tx) return fail(tx.error());
      if (Status written = write(open); !written) return written;
      return tx->commit();
    });
  };
  const std::vector<std::pair<std::string, std::function<Status()>>> writes = {
      {"a step's history",
       [&] {
         return in_transaction([&](OpenStore& open) {
           return store_session_messages(open, "s", {asking, answer});
         });
       }},
      {"a replaced history",
       [&] {
         return replace_session_messages(store, "s", {asking, answer});
       }},
      {"an appended message", [&] { return append_session_message(store, "s", answer); }},
      {"a message at its seq",
       [&] {
         return in_transaction(
             [&](OpenStore& open) { return insert_message_at(open.conn, "s", 1, answer); });
       }},
      {"an orphaned call's answer",
       [&] { return write_orphan_tool_result(store, action("s", "c1"), "daemon crashed"); }},
  };
  for (const auto& [what, write] : writes) {
    exec(R"sql(
      DELETE FROM messages;
      DELETE FROM sessions;
      INSERT INTO sessions(id, created_at_ms, updated_at_ms) VALUES ('s', 1, 1), ('t', 1, 1);
      INSERT INTO calls_out(session_id, tool_call_id, connector_id, tool_name, args_json, source,
                            started_at_ms)
        VALUES ('s', 'c1', 'memory', 'memory_search', '{}', 'chat', 1),
               ('s', 'c2', 'memory', 'memory_search', '{}', 'chat', 1),
               ('t', 'c1', 'memory', 'memory_search', '{}', 'chat', 1);
    )sql");
    ASSERT_TRUE(append_session_message(store, "s", asking)) << what;
    EXPECT_EQ(texts("SELECT CAST(count(*) AS TEXT) FROM calls_out"), std::vector<std::string>{"3"})
        << what;
    Status written = write();
    ASSERT_TRUE(written) << what << ": " << written.error().message();
    EXPECT_EQ(texts("SELECT session_id || '|' || tool_call_id FROM calls_out ORDER BY id"),
              (std::vector<std::string>{"s|c2", "t|c1"}))
        << what;
  }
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

// A call's answer is stored in its place whenever it comes: right after the
// message that asked for it and the answers of the calls listed before it,
// the messages after that place moved down one seq. An answer to a call no
// stored message asked for goes last; a step's history write keeps an
// answer stored meanwhile, in its place too.
TEST_F(SessionsFixture, AToolAnswerIsStoredInItsPlace) {
  // seq:role[ call] of the session's messages, in seq order.
  auto history = [this] {
    std::vector<std::string> rows = texts(
        "SELECT seq || ':' || role || COALESCE(' ' || tool_call_id, '') FROM messages "
        "WHERE session_id = 's' ORDER BY seq, id");
    std::string out;
    for (const std::string& row : rows) out += (out.empty() ? "" : ",") + row;
    return out;
  };
  exec(R"sql(
    INSERT INTO sessions(id, created_at_ms, updated_at_ms) VALUES ('s', 1, 1);
    INSERT INTO messages(session_id, seq, role, content_json, tool_call_id, tool_use_blocks_json,
                         ts_ms) VALUES
      ('s', 0, 'user', 'hi', NULL, NULL, 1),
      ('s', 1, 'assistant', '', NULL,
       '[{"id":"a","type":"tool_use"},{"id":"b","type":"tool_use"},{"id":"c","type":"tool_use"}]',
       2),
      ('s', 2, 'tool', '{}', 'c', NULL, 3),
      ('s', 3, 'user', 'and now?', NULL, NULL, 4);
  )sql");
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"b", "0:user,1:assistant,2:tool b,3:tool c,4:user"},
      {"a", "0:user,1:assistant,2:tool a,3:tool b,4:tool c,5:user"},
      {"x", "0:user,1:assistant,2:tool a,3:tool b,4:tool c,5:user,6:tool x"},
  };
  for (const auto& [call, want] : answers) {
    ASSERT_TRUE(write_orphan_tool_result(store, action("s", call), "rejected by the user"));
    EXPECT_EQ(history(), want) << call;
  }

  // The history of a step that still holds call h without its answer,
  // written while the answer stored meanwhile waits after the step's first
  // call's answer.
  exec(R"sql(
    DELETE FROM messages;
    INSERT INTO messages(session_id, seq, role, content_json, tool_call_id, tool_use_blocks_json,
                         ts_ms) VALUES
      ('s', 0, 'user', 'hi', NULL, NULL, 1),
      ('s', 1, 'assistant', '', NULL,
       '[{"id":"r","type":"tool_use"},{"id":"h","type":"tool_use"}]', 2),
      ('s', 2, 'tool', '{}', 'r', NULL, 3),
      ('s', 3, 'tool', '{}', 'h', NULL, 4);
  )sql");
  std::vector<MessageRow> step(4);
  const char* roles[] = {"user", "assistant", "tool", "assistant"};
  for (std::size_t i = 0; i < step.size(); ++i) {
    step[i].seq = static_cast<std::int64_t>(i);
    step[i].role = roles[i];
    step[i].ts_ms = 1;
  }
  step[1].tool_use_blocks_json = R"([{"id":"r","type":"tool_use"},{"id":"h","type":"tool_use"}])";
  step[2].tool_call_id = "r";
  ASSERT_TRUE(replace_session_messages(store, "s", step));
  EXPECT_EQ(history(), "0:user,1:assistant,2:tool r,3:tool h,4:assistant");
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
