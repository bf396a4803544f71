#include "daemon/src/sessions/runs/run_persistence.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"
#include "base/src/fs.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/sessions/store_value_testing.hpp"
#include "daemon/src/state_testing.hpp"
#include "daemon/src/store/sessions.hpp"
#include "daemon/src/tools/tool_audit.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/write_fault.hpp"

namespace korvend::daemon {
namespace {

using boost::asio::awaitable;
using store::testing::TempDir;

class RunPersistenceTest : public ::testing::Test {
 protected:
  RunPersistenceTest() : state(testing::make_test_state(tmp.path())) {}

  // The value of a one-value query as text ("NULL" for null).
  std::string scalar(const std::string& sql) {
    return daemon::testing::stored_value(state.store, sql);
  }

  Status persist(const std::string& session, std::size_t messages,
                 const std::vector<chat::ChatEvent>& events) {
    chat::Conversation conversation{session, {}};
    for (std::size_t i = 0; i < messages; ++i) {
      conversation.messages.push_back(chat::make_user_message("m" + std::to_string(i)));
    }
    return async_test::run_with_deadline(
        runtime, store_run_result(state, session, conversation, events, {}));
  }

  // Makes the store refuse inserts into `table` as a full disk would.
  void refuse_inserts(const std::string& table) {
    ASSERT_TRUE(store::with_connection(state.store, [&table](store::Connection& conn) {
      return conn.execute_batch("CREATE TRIGGER refuse_" + table + " BEFORE INSERT ON " + table +
                                " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    }));
  }

  TempDir tmp;
  Runtime runtime{{.workers = 2}};
  AppState state;
  // The audit records of the run whose steps a test stores.
  RunToolAudits audits{state};
};

chat::ChatEvent held(std::string call) {
  records::Capability capability;
  capability.connector_id = "conn";
  capability.risk = records::CapabilityRisk::kWrite;
  return chat::event_kind::ToolPending{"awaiting approval for order_place (conn)",
                                       std::move(call),
                                       "conn",
                                       "order_place",
                                       {{"qty", 1}},
                                       records::held_call_snapshot(capability)};
}

TEST_F(RunPersistenceTest, HeldCallsAndMessages) {
  struct Case {
    std::string session;
    std::vector<chat::ChatEvent> events;
    std::string pending_rows;
  };
  const Case cases[] = {
      {"s-held", {held("c1"), chat::new_text_event("x"), held("c2")}, "2"},
      {"s-plain", {chat::new_status_event(chat::DoneStatus::kCompleted)}, "0"},
      {"eval_scn_1", {held("c1")}, "0"},
  };
  for (const Case& c : cases) {
    testing::add_session_row(state, c.session);
    ASSERT_TRUE(persist(c.session, 10, {}));
    ASSERT_TRUE(persist(c.session, 3, c.events));
    EXPECT_EQ(scalar("SELECT count(*) FROM pending_actions WHERE session_id = '" + c.session + "'"),
              c.pending_rows)
        << c.session;
    // The status is the run's closing to store (finish_session_run).
    EXPECT_EQ(scalar("SELECT status FROM sessions WHERE id = '" + c.session + "'"), "open");
    EXPECT_EQ(scalar("SELECT group_concat(seq || content_json) FROM messages WHERE session_id = '" +
                     c.session + "'"),
              "0m0,1m1,2m2");
  }
  EXPECT_EQ(scalar("SELECT tool_call_id || '|' || connector_id || '|' || tool_name || '|' || "
                   "args_json || '|' || source || '|' || status || '|' || "
                   "json_extract(capability_json, '$.decision') FROM pending_actions "
                   "WHERE tool_call_id = 'c1'"),
            R"(c1|conn|order_place|{"qty":1}|chat|pending|confirm)");

  // A deleted session keeps what it had.
  testing::add_session_row(state, "s-gone", "open");
  async_test::run_with_deadline(runtime, state.sessions->tombstone("s-gone"));
  ASSERT_TRUE(persist("s-gone", 2, {held("c9")}));
  EXPECT_EQ(scalar("SELECT status FROM sessions WHERE id = 's-gone'"), "open");
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE session_id = 's-gone'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM pending_actions WHERE session_id = 's-gone'"), "0");
}

// A held call and the conversation asking for it are stored together or
// not at all, and the error says which could not be stored: a run must not
// announce a call that no approval can find.
TEST_F(RunPersistenceTest, ARunResultIsStoredWholeOrNotAtAll) {
  struct Case {
    std::string refused;  // the table whose inserts fail
    std::string error;
  };
  const Case cases[] = {
      {"pending_actions",
       "run record incomplete: held call could not be stored: database or disk is full"},
      {"messages",
       "run record incomplete: conversation could not be stored: database or disk is full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    std::string session = "s-" + c.refused;
    testing::add_session_row(state, session);
    ASSERT_TRUE(persist(session, 2, {}));
    refuse_inserts(c.refused);
    Status stored = persist(session, 3, {held("c1")});
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message(), c.error);
    EXPECT_EQ(scalar("SELECT count(*) FROM pending_actions WHERE session_id = '" + session + "'"),
              "0");
    EXPECT_EQ(scalar("SELECT group_concat(content_json) FROM messages WHERE session_id = '" +
                     session + "'"),
              "m0,m1");
    ASSERT_TRUE(store::with_connection(state.store, [&c](store::Connection& conn) {
      return conn.execute_batch("DROP TRIGGER refuse_" + c.refused);
    }));
  }
}

TEST_F(RunPersistenceTest, GoalsAreUpsertedById) {
  testing::add_session_row(state, "s1");
  chat::SessionGoal root{
      .id = "g1", .kind = chat::GoalKind::kResearch, .summary = "root", .created_at_ms = 100};
  chat::SessionGoal child{.id = "g2",
                          .parent_id = "g1",
                          .kind = chat::GoalKind::kBacktest,
                          .summary = "child",
                          .created_at_ms = 200};
  ASSERT_TRUE(write_session_goals(state.store, "s1", {root, child}));
  root.status = chat::GoalStatus::kDone;
  root.summary = "root, reworded";
  root.kind = chat::GoalKind::kGeneric;
  root.created_at_ms = 999;
  ASSERT_TRUE(write_session_goals(state.store, "s1", {root}));
  EXPECT_EQ(scalar("SELECT group_concat(id || '|' || ifnull(parent_id, '-') || '|' || kind || '|' "
                   "|| summary || '|' || status || '|' || created_at_ms, ';') FROM goals "
                   "WHERE session_id = 's1' ORDER BY created_at_ms"),
            "g1|-|research|root, reworded|done|100;g2|g1|backtest|child|pending|200");
}

chat::Conversation conversation_of(const std::string& session,
                                   const std::vector<std::string>& texts) {
  chat::Conversation conversation{session, {}};
  for (const std::string& text : texts) {
    conversation.messages.push_back(chat::make_user_message(text));
    // Equal texts make equal messages, as a run's messages stay equal.
    conversation.messages.back().ts_ms = 1000;
  }
  return conversation;
}

// A step stores its goals, its conversation and its checkpoint; the next
// step of the run adds only the messages that are new, leaving the stored
// ones as they were.
TEST_F(RunPersistenceTest, RunStepsStoreTheirRowsAndAddOnlyNewMessages) {
  testing::add_session_row(state, "s1");
  StoredMessages stored;
  chat::SessionGoal goal{.id = "g1", .summary = "walk the notes", .created_at_ms = 100};
  chat::Conversation three = conversation_of("s1", {"m0", "m1", "m2"});
  async_test::run_with_deadline(
      runtime, store_run_step(state, "s1", R"({"n":1})", std::vector<chat::SessionGoal>{goal},
                              &three, stored, audits));
  EXPECT_EQ(scalar("SELECT group_concat(summary || ':' || status) FROM goals"),
            "walk the notes:pending");
  EXPECT_EQ(scalar("SELECT group_concat(seq || content_json) FROM messages"), "0m0,1m1,2m2");
  std::string first_ids = scalar("SELECT group_concat(id) FROM messages WHERE seq < 3");

  chat::Conversation five = conversation_of("s1", {"m0", "m1", "m2", "m3", "m4"});
  async_test::run_with_deadline(
      runtime, store_run_step(state, "s1", R"({"n":2})", std::nullopt, &five, stored, audits));
  EXPECT_EQ(scalar("SELECT group_concat(seq || content_json) FROM messages"),
            "0m0,1m1,2m2,3m3,4m4");
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM messages WHERE seq < 3"), first_ids);
  EXPECT_EQ(scalar("SELECT group_concat(checkpoint_json) FROM checkpoints"), R"({"n":1},{"n":2})");

  // A step without a conversation leaves the messages alone.
  async_test::run_with_deadline(
      runtime, store_run_step(state, "s1", R"({"n":3})", std::nullopt, nullptr, stored, audits));
  EXPECT_EQ(scalar("SELECT count(*) FROM messages"), "5");
  EXPECT_EQ(scalar("SELECT count(*) FROM checkpoints"), "3");
}

// Whenever the stored messages are not the ones the run's last step wrote,
// or the conversation changed before its new messages, the step's
// conversation replaces them all.
TEST_F(RunPersistenceTest, RunStepsReplaceMessagesThatChangedUnderThem) {
  struct Case {
    std::string session;
    std::function<void()> meanwhile;
    std::vector<std::string> next;
  };
  const std::vector<std::string> before = {"m0", "m1", "m2"};
  const Case cases[] = {
      {"s-reworded", [] {}, {"m0", "summary", "m2", "m3"}},
      {"s-shorter", [] {}, {"m0", "m1"}},
      {"s-appended",
       [&] {
         store::MessageRow row;
         row.role = "user";
         row.content_json = "extra";
         ASSERT_TRUE(store::append_session_message(state.store, "s-appended", row));
       },
       {"m0", "m1", "m2", "m3"}},
      {"s-cleared",
       [&] { ASSERT_TRUE(store::replace_session_messages(state.store, "s-cleared", {})); },
       {"m0", "m1", "m2", "m3"}},
  };
  for (const Case& c : cases) {
    testing::add_session_row(state, c.session);
    StoredMessages stored;
    chat::Conversation first = conversation_of(c.session, before);
    async_test::run_with_deadline(
        runtime, store_run_step(state, c.session, "{}", std::nullopt, &first, stored, audits));
    c.meanwhile();
    chat::Conversation next = conversation_of(c.session, c.next);
    async_test::run_with_deadline(
        runtime, store_run_step(state, c.session, "{}", std::nullopt, &next, stored, audits));
    std::string expected;
    for (std::size_t i = 0; i < c.next.size(); ++i) {
      expected += (i == 0 ? "" : ",") + std::to_string(i) + c.next[i];
    }
    EXPECT_EQ(scalar("SELECT group_concat(seq || content_json) FROM (SELECT * FROM messages "
                     "WHERE session_id = '" +
                     c.session + "' ORDER BY seq)"),
              expected)
        << c.session;
  }
}

// An answer a decision wrote meanwhile (a held call rejected while another
// run of the session works) outlives the run's next step, which rewrites the
// history: it stays right after its call.
TEST_F(RunPersistenceTest, ARunStepKeepsAnAnswerItDidNotWrite) {
  testing::add_session_row(state, "s1");
  chat::Conversation first = conversation_of("s1", {"m0"});
  chat::SessionMessage call;
  call.role = chat::MessageRole::kAssistant;
  call.tool_use_blocks = {
      {{"type", "tool_use"}, {"id", "c1"}, {"name", "memory_search"}, {"input", {}}}};
  call.ts_ms = 1000;
  first.messages.push_back(call);
  StoredMessages stored;
  async_test::run_with_deadline(
      runtime, store_run_step(state, "s1", "{}", std::nullopt, &first, stored, audits));
  store::PendingAction held;
  held.session_id = "s1";
  held.tool_call_id = "c1";
  held.tool_name = "memory_search";
  ASSERT_TRUE(store::write_orphan_tool_result(state.store, held, store::kPendingRejectedText));
  chat::Conversation next = first;
  next.messages.push_back(chat::make_user_message("m2"));
  async_test::run_with_deadline(
      runtime, store_run_step(state, "s1", "{}", std::nullopt, &next, stored, audits));
  EXPECT_EQ(scalar("SELECT group_concat(seq || role || COALESCE(tool_call_id, ''), ',') FROM "
                   "(SELECT * FROM messages WHERE session_id = 's1' ORDER BY seq)"),
            "0user,1assistant,2toolc1,3user");
}

// A run loads only the last 50 messages of a long session; its steps and its
// end store its conversation after the messages it did not load, which stay
// as they were, whatever the run did to its window.
TEST_F(RunPersistenceTest, ARunKeepsTheHistoryBeforeItsWindow) {
  // 60 rows; the 11th, the window's first, answers the 10th's call, so the
  // window starts after it and 11 rows come before it.
  auto seed = [](std::size_t count) {
    std::vector<store::MessageRow> rows;
    for (std::size_t i = 0; i < count; ++i) {
      store::MessageRow row;
      row.seq = static_cast<std::int64_t>(i);
      row.role = i % 2 == 0 ? "user" : "assistant";
      row.content_json = "m" + std::to_string(i);
      row.ts_ms = static_cast<std::int64_t>(i);
      if (i == 9) row.tool_use_blocks_json = R"([{"id":"old","name":"quote_get"}])";
      if (i == 10) {
        row.role = "tool";
        row.tool_call_id = "old";
      }
      rows.push_back(std::move(row));
    }
    return rows;
  };
  auto call = [](std::string id) {
    chat::SessionMessage message;
    message.role = chat::MessageRole::kAssistant;
    message.tool_use_blocks = {
        {{"type", "tool_use"}, {"id", std::move(id)}, {"name", "memory_search"}, {"input", {}}}};
    return message;
  };
  auto answer = [](std::string id) {
    chat::SessionMessage message;
    message.role = chat::MessageRole::kTool;
    message.text = R"({"status":"ok"})";
    message.tool_call_id = std::move(id);
    return message;
  };
  // The texts (tool rows: their call's id) of seeded rows [from, to).
  auto seeded = [](std::size_t from, std::size_t to) {
    std::vector<std::string> texts;
    for (std::size_t i = from; i < to; ++i) {
      texts.push_back(i == 10 ? "old" : "m" + std::to_string(i));
    }
    return texts;
  };
  auto joined = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string session;
    // What the run's step, then its end, make of the loaded conversation.
    std::function<void(chat::Conversation&)> step;
    std::function<void(const std::string& session)> meanwhile;
    std::function<void(chat::Conversation&)> end;
    // How many of the first rows the run's end leaves as they were (the
    // same rows, not copies).
    std::size_t untouched;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"s-tool-step",
       [&](chat::Conversation& c) {
         c.messages.push_back(chat::make_user_message("new"));
         c.messages.push_back(call("c1"));
         c.messages.push_back(answer("c1"));
       },
       [](const std::string&) {},
       [](chat::Conversation& c) {
         chat::SessionMessage reply;
         reply.role = chat::MessageRole::kAssistant;
         reply.text = "done";
         c.messages.push_back(reply);
       },
       60, joined(seeded(0, 60), {"new", "", "c1", "done"})},
      // A compaction replaces what the run saw, and only that, by its summary.
      {"s-compacted",
       [](chat::Conversation& c) { c.messages.push_back(chat::make_user_message("new")); },
       [](const std::string&) {},
       [](chat::Conversation& c) {
         chat::SessionMessage summary;
         summary.role = chat::MessageRole::kSystem;
         summary.summary = true;
         summary.text = "summary";
         c.messages = {summary, c.messages.back()};
       },
       11, joined(seeded(0, 11), {"summary", "new"})},
      // An answer a decision wrote meanwhile stays after its call. The store
      // changed under the run, so its window's rows are written anew; those
      // before it stay.
      {"s-answered-meanwhile", [&](chat::Conversation& c) { c.messages.push_back(call("c2")); },
       [this](const std::string& session) {
         store::PendingAction held;
         held.session_id = session;
         held.tool_call_id = "c2";
         held.tool_name = "memory_search";
         ASSERT_TRUE(
             store::write_orphan_tool_result(state.store, held, store::kPendingRejectedText));
       },
       [](chat::Conversation& c) { c.messages.push_back(chat::make_user_message("next")); }, 11,
       joined(seeded(0, 60), {"", "c2", "next"})},
      // A history cut short under the run gets the run's rows right after
      // what is left of it, with no gap in the seqs.
      {"s-cut-short",
       [](chat::Conversation& c) { c.messages.push_back(chat::make_user_message("new")); },
       [&](const std::string& session) {
         ASSERT_TRUE(store::replace_session_messages(state.store, session, seed(5)));
       },
       [](chat::Conversation&) {}, 5, joined(joined(seeded(0, 5), seeded(11, 60)), {"new"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    testing::add_session_row(state, c.session);
    ASSERT_TRUE(store::replace_session_messages(state.store, c.session, seed(60)));
    auto listed = [&](const std::string& column, std::size_t below) {
      return scalar("SELECT group_concat(" + column + ", ',') FROM (SELECT * FROM messages " +
                    "WHERE session_id = '" + c.session + "' AND seq < " + std::to_string(below) +
                    " ORDER BY seq)");
    };
    Result<chat::Conversation> loaded =
        async_test::run_with_deadline(runtime, load_conversation_history(state, c.session));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->stored_before, 11u);
    EXPECT_EQ(loaded->messages.front().text, "m11");
    chat::Conversation conversation = std::move(*loaded);
    StoredMessages stored;
    c.step(conversation);
    ASSERT_TRUE(async_test::run_with_deadline(
        runtime,
        store_run_step(state, c.session, "{}", std::nullopt, &conversation, stored, audits)));
    c.meanwhile(c.session);
    const std::string ids = listed("id", c.untouched);
    c.end(conversation);
    ASSERT_TRUE(async_test::run_with_deadline(
        runtime, store_run_result(state, c.session, conversation, {}, {}, &stored)));

    // Every row in order, seq 0 to n - 1, and the first ones untouched.
    std::string texts;
    std::string seqs;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      texts += (i == 0 ? "" : ",") + c.expected[i];
      seqs += (i == 0 ? "" : ",") + std::to_string(i);
    }
    EXPECT_EQ(listed("COALESCE(tool_call_id, content_json)", c.expected.size()), texts);
    EXPECT_EQ(listed("seq", c.expected.size()), seqs);
    EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE session_id = '" + c.session + "'"),
              std::to_string(c.expected.size()));
    EXPECT_EQ(listed("id", c.untouched), ids);
  }
}

// A history whose call lacks its answer is mended before a run starts from
// it: stored mended, the run starts from it; refused by the store, the run
// does not start (its steps would count the unstored answer among the rows
// before their window and store rows twice), and the history is as it was
// until a load the store takes.
TEST_F(RunPersistenceTest, AHistoryRepairTheStoreRefusesStartsNoRun) {
  testing::add_session_row(state, "s1");
  std::vector<store::MessageRow> rows;
  for (std::size_t i = 0; i < 60; ++i) {
    store::MessageRow row;
    row.seq = static_cast<std::int64_t>(i);
    row.role = i % 2 == 0 ? "user" : "assistant";
    row.content_json = "m" + std::to_string(i);
    row.ts_ms = static_cast<std::int64_t>(i);
    // The call of the 6th row has no answer.
    if (i == 5) row.tool_use_blocks_json = R"([{"id":"old","name":"quote_get"}])";
    rows.push_back(std::move(row));
  }
  ASSERT_TRUE(store::replace_session_messages(state.store, "s1", rows));
  refuse_inserts("messages");
  Result<chat::Conversation> refused =
      async_test::run_with_deadline(runtime, load_conversation_history(state, "s1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().joined(), std::string(kRepairNotStored) + ": database or disk is full");
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE session_id = 's1'"), "60");
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE tool_call_id = 'old'"), "0");

  ASSERT_TRUE(store::with_connection(state.store, [](store::Connection& conn) {
    return conn.execute_batch("DROP TRIGGER refuse_messages");
  }));
  Result<chat::Conversation> mended =
      async_test::run_with_deadline(runtime, load_conversation_history(state, "s1"));
  ASSERT_TRUE(mended);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE session_id = 's1'"), "61");
  EXPECT_EQ(scalar("SELECT seq FROM messages WHERE tool_call_id = 'old'"), "6");
  EXPECT_EQ(mended->stored_before + mended->messages.size(), 61u);
}

// A step the store refuses in part stores none of it (its goals, its
// conversation and its checkpoint go together or not at all), which ends
// the run; a next step stores the whole conversation.
TEST_F(RunPersistenceTest, ARefusedPartOfARunStepStoresNoneOfIt) {
  testing::add_session_row(state, "s1");
  ASSERT_TRUE(store::with_connection(state.store, [](store::Connection& conn) {
    return conn.execute_batch(
        "CREATE TRIGGER refuse_checkpoint BEFORE INSERT ON checkpoints "
        "WHEN NEW.checkpoint_json = 'refused' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }));
  StoredMessages stored;
  chat::SessionGoal goal{.id = "g1", .summary = "walk the notes", .created_at_ms = 100};
  chat::Conversation two = conversation_of("s1", {"m0", "m1"});
  Status refused = async_test::run_with_deadline(
      runtime, store_run_step(state, "s1", "refused", std::vector<chat::SessionGoal>{goal}, &two,
                              stored, audits));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "run record incomplete: run step could not be stored: refused");
  EXPECT_EQ(scalar("SELECT count(*) FROM goals"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM messages"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM checkpoints"), "0");

  chat::Conversation three = conversation_of("s1", {"m0", "m1", "m2"});
  EXPECT_TRUE(async_test::run_with_deadline(
      runtime, store_run_step(state, "s1", "{}", std::nullopt, &three, stored, audits)));
  EXPECT_EQ(scalar("SELECT group_concat(seq || content_json) FROM messages"), "0m0,1m1,2m2");
  EXPECT_EQ(scalar("SELECT count(*) FROM checkpoints"), "1");
}

// A step writes the goals that changed since the run's last stored step
// (a goal's update time is that of its last change), none when none did;
// after a step the store refused, the next one writes them all again.
TEST_F(RunPersistenceTest, RunStepsWriteOnlyTheGoalsThatChanged) {
  testing::add_session_row(state, "s1");
  ASSERT_TRUE(store::with_connection(state.store, [](store::Connection& conn) {
    return conn.execute_batch(
        "CREATE TABLE goal_writes(step INTEGER, id TEXT);"
        "CREATE TABLE step_now(step INTEGER);"
        "INSERT INTO step_now VALUES (0);"
        "CREATE TRIGGER goal_inserted AFTER INSERT ON goals BEGIN "
        "INSERT INTO goal_writes SELECT step, NEW.id FROM step_now; END;"
        "CREATE TRIGGER goal_updated AFTER UPDATE ON goals BEGIN "
        "INSERT INTO goal_writes SELECT step, NEW.id FROM step_now; END;"
        "CREATE TRIGGER refuse_checkpoint BEFORE INSERT ON checkpoints "
        "WHEN NEW.checkpoint_json = 'refused' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }));
  chat::SessionGoal root{.id = "g1", .summary = "root", .created_at_ms = 100};
  chat::SessionGoal child{.id = "g2", .parent_id = "g1", .summary = "child", .created_at_ms = 200};
  chat::SessionGoal later{.id = "g3", .parent_id = "g1", .summary = "later", .created_at_ms = 300};
  auto with = [](chat::SessionGoal goal, chat::GoalStatus status) {
    goal.status = status;
    return goal;
  };
  struct Step {
    std::vector<chat::SessionGoal> goals;
    std::string checkpoint;
    std::string written;  // the ids written, in order
  };
  const std::vector<Step> steps = {
      {{root, child}, "{}", "g1,g2"},
      {{root, child}, "{}", ""},
      {{root, with(child, chat::GoalStatus::kActive)}, "{}", "g2"},
      {{root, with(child, chat::GoalStatus::kActive), later}, "{}", "g3"},
      {{with(root, chat::GoalStatus::kDone), with(child, chat::GoalStatus::kActive), later},
       "refused",
       ""},
      {{with(root, chat::GoalStatus::kDone), with(child, chat::GoalStatus::kActive), later},
       "{}",
       "g1,g2,g3"},
      {{with(root, chat::GoalStatus::kDone), with(child, chat::GoalStatus::kDone), later},
       "{}",
       "g2"},
  };
  StoredMessages stored;
  chat::Conversation one = conversation_of("s1", {"m0"});
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    ASSERT_TRUE(store::execute_statement(state.store, "UPDATE step_now SET step = ?1",
                                         static_cast<std::int64_t>(i)));
    Status written = async_test::run_with_deadline(
        runtime,
        store_run_step(state, "s1", steps[i].checkpoint, steps[i].goals, &one, stored, audits));
    EXPECT_EQ(written.has_value(), steps[i].checkpoint != "refused");
    EXPECT_EQ(scalar("SELECT ifnull(group_concat(id), '') FROM (SELECT id FROM goal_writes "
                     "WHERE step = " +
                     std::to_string(i) + " ORDER BY rowid)"),
              steps[i].written);
  }
  EXPECT_EQ(scalar("SELECT group_concat(id || '|' || ifnull(parent_id, '-') || '|' || summary || "
                   "'|' || status, ';') FROM (SELECT * FROM goals ORDER BY created_at_ms)"),
            "g1|-|root|done;g2|g1|child|done;g3|g1|later|pending");
}

// The audit records a run kept are written by its next step that stores
// the conversation: their journal lines, and their chain rows in the step's
// transaction, or on their own when that transaction fails. A step without
// a conversation leaves them to the run's result, which stores them with
// the conversation. Records no step took are written by the run's end
// (store_run_tool_audits), or, when the run is abandoned, once its queue
// goes. Each record is written once.
TEST_F(RunPersistenceTest, ToolAuditsOfARunAreWrittenWithTheConversation) {
  ASSERT_TRUE(store::with_connection(state.store, [](store::Connection& conn) {
    return conn.execute_batch(
        "CREATE TRIGGER refuse_checkpoint BEFORE INSERT ON checkpoints "
        "WHEN NEW.checkpoint_json = 'refused' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }));
  auto record = [](std::string tool) {
    records::ToolAuditRecord r;
    r.timestamp_ms = 100;
    r.session_id = "s1";
    r.connector_id = "memory";
    r.tool_name = std::move(tool);
    r.source = "chat";
    r.decision = "allow";
    r.result_status = "ok";
    r.args_digest = "sha256:0";
    return r;
  };
  auto chained = [this](const std::string& tool) {
    return scalar(
        "SELECT count(*) FROM audit WHERE stream = 'tool_call' AND payload_json LIKE "
        "'%\"tool_name\":\"" +
        tool + "\"%'");
  };
  auto journaled = [this](const std::string& tool) {
    Result<std::string> text = fs::read_file_text(state.config->tool_audit_path);
    std::size_t count = 0;
    if (!text) return count;
    for (std::string_view line : fs::read_lines_for_journal(*text).lines) {
      if (line.find(R"("tool_name":")" + tool + '"') != std::string_view::npos) ++count;
    }
    return count;
  };
  testing::add_session_row(state, "s1");
  StoredMessages stored;
  enum class End { kStep, kCheckpointOnly, kRefusedStep, kRunEnd, kAbandoned };
  struct Case {
    std::string tool;
    End end;
  };
  const Case cases[] = {{"committed", End::kStep},
                        {"result", End::kCheckpointOnly},
                        {"refused_step", End::kRefusedStep},
                        {"run_end", End::kRunEnd},
                        {"abandoned", End::kAbandoned}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    auto run_audits = std::make_unique<RunToolAudits>(state);
    run_audits->add(record(c.tool));
    EXPECT_EQ(chained(c.tool), "0");
    EXPECT_EQ(journaled(c.tool), 0u);
    chat::Conversation answered = conversation_of("s1", {"asked " + c.tool, "answered"});
    switch (c.end) {
      case End::kStep:
      case End::kRefusedStep: {
        Status step = async_test::run_with_deadline(
            runtime, store_run_step(state, "s1", c.end == End::kStep ? "{}" : "refused",
                                    std::nullopt, &answered, stored, *run_audits));
        EXPECT_EQ(step.has_value(), c.end == End::kStep);
        if (c.end == End::kRefusedStep) {
          // Neither chained nor journaled: the record waits for the run's
          // close.
          EXPECT_EQ(journaled(c.tool), 0u);
          EXPECT_EQ(chained(c.tool), "0");
          EXPECT_TRUE(
              async_test::run_with_deadline(runtime, store_run_tool_audits(state, *run_audits)));
        }
        break;
      }
      case End::kCheckpointOnly: {
        ASSERT_TRUE(async_test::run_with_deadline(
            runtime,
            store_run_step(state, "s1", "{}", std::nullopt, nullptr, stored, *run_audits)));
        EXPECT_EQ(chained(c.tool), "0");
        EXPECT_FALSE(run_audits->empty());
        ASSERT_TRUE(async_test::run_with_deadline(
            runtime, store_run_result(state, "s1", answered, {}, {}, &stored, run_audits.get())));
        EXPECT_EQ(scalar("SELECT content_json FROM messages WHERE session_id = 's1' AND seq = 0"),
                  "asked " + c.tool);
        break;
      }
      case End::kRunEnd:
        EXPECT_TRUE(
            async_test::run_with_deadline(runtime, store_run_tool_audits(state, *run_audits)));
        break;
      case End::kAbandoned: {
        // The queue goes on a runtime thread, as a cut-short run's does.
        auto drop = [&]() -> awaitable<void> {
          run_audits.reset();
          co_return;
        };
        async_test::run_with_deadline(runtime, drop());
        async_test::wait_until([&] { return chained(c.tool) == "1"; }, "the record's chain row");
        break;
      }
    }
    if (run_audits) {
      EXPECT_TRUE(run_audits->empty());
    }
    run_audits.reset();
    async_test::run_with_deadline(runtime, write_queued_tool_audits(state));
    EXPECT_EQ(chained(c.tool), "1");
    EXPECT_EQ(journaled(c.tool), 1u);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM checkpoints"), "2");
}

// A plan transition goes to the audit chain, and its journal line follows
// the commit; without a store neither is written and the chain's failure is
// logged.
TEST_F(RunPersistenceTest, PlanTransitionsAreJournaledAndChained) {
  auto transition = [this](std::string phase) {
    async_test::run_with_deadline(
        runtime, append_plan_transition(state, "s1", std::move(phase), "ok", "detail"));
  };
  transition("plan");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE stream = 'plan_transition'"), "1");

  std::ofstream(tmp.path() / "blocked") << "x";
  AppState unstored = state;
  unstored.store = store::Store();
  unstored.store.set_path(tmp.path() / "blocked" / "korvend.sqlite");
  korvend::testing::LogCapture log;
  async_test::run_with_deadline(runtime,
                                append_plan_transition(unstored, "s1", "act", "ok", "detail"));
  EXPECT_EQ(log.lines_with("audit chain append failed").size(), 1u);

  Result<std::string> text = fs::read_file_text(state.config->plan_transitions_path);
  ASSERT_TRUE(text) << text.error().message();
  std::vector<std::string_view> lines = fs::read_lines_for_journal(*text).lines;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("phase":"plan")"), std::string_view::npos) << lines[0];
}

// Transitions stored together land in order: their chain rows linked one to
// the next in one commit, their journal lines in one append after it. A
// batch the chain refuses stores none of its rows and no line, and is the
// run's error; one whose lines the journal refuses is stored, leaves no part
// of a line behind, and its lines follow the next commit, in order.
TEST_F(RunPersistenceTest, PlanTransitionsStoredTogetherAreWholeOrAbsent) {
  auto batch = [this](std::vector<std::string> phases) {
    std::vector<records::PlanTransition> transitions;
    for (std::string& phase : phases) {
      transitions.push_back({.timestamp_ms = 1,
                             .session_id = "s1",
                             .phase = std::move(phase),
                             .status = "ok",
                             .detail = "d"});
    }
    return async_test::run_with_deadline(runtime,
                                         append_plan_transitions(state, std::move(transitions)));
  };
  auto journal = [this] {
    Result<std::string> text = fs::read_file_text(state.config->plan_transitions_path);
    return text ? *text : std::string();
  };
  const std::string chained = "SELECT count(*) FROM audit WHERE stream = 'plan_transition'";
  const std::string refused =
      "run record incomplete: plan transition could not be stored: database or disk is full";

  ASSERT_TRUE(batch({"a", "b", "c"}));
  EXPECT_EQ(scalar(chained), "3");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit a JOIN audit b ON b.id = a.id + 1 "
                   "WHERE b.prev_hash = a.curr_hash AND a.stream = 'plan_transition'"),
            "2");
  const std::string text = journal();  // the lines are views into it
  std::vector<std::string_view> lines = fs::read_lines_for_journal(text).lines;
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("phase":"a")"), std::string_view::npos) << lines[0];
  EXPECT_NE(lines[2].find(R"("phase":"c")"), std::string_view::npos) << lines[2];

  {
    korvend::testing::FileWriteFault full({.path_part = "plan_transitions.jsonl"});
    const std::string before = journal();
    EXPECT_TRUE(batch({"d", "e"}));
    EXPECT_EQ(journal(), before);
  }
  EXPECT_EQ(scalar(chained), "5");
  ASSERT_TRUE(batch({"f"}));
  const std::string owed = journal();
  lines = fs::read_lines_for_journal(owed).lines;
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[3].find(R"("phase":"d")"), std::string_view::npos) << lines[3];
  EXPECT_NE(lines[4].find(R"("phase":"e")"), std::string_view::npos) << lines[4];
  EXPECT_NE(lines[5].find(R"("phase":"f")"), std::string_view::npos) << lines[5];

  refuse_inserts("audit");
  const std::string rows = scalar(chained);
  Status stored = batch({"g", "h"});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), refused);
  EXPECT_EQ(scalar(chained), rows);
  EXPECT_EQ(journal(), owed);
}

}  // namespace
}  // namespace korvend::daemon
