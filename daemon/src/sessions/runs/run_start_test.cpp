/*
 * Tests the queueing of a run's chat events and the options a session run is started with. The
 * sink is first driven alone, over a hand-made queue and backlog counter with no forwarder, so its
 * drop rule shows in isolation. The remaining tests build options through start_session_run on a
 * real runtime and call their sinks as a run would, then read the store back with plain queries.
 * Goals and conversation follow a two-step path: a sink takes them in, and the next checkpoint
 * writes them. Events take another path, through the queue and the forwarder, and are complete in
 * the store only after the options are gone and the forwarder has ended.
 */
#include "daemon/src/sessions/runs/run_start.hpp"

#include <gtest/gtest.h>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"
#include "base/src/json_writer.hpp"
#include "core/src/chat/goal_decomposition.hpp"
#include "daemon/src/sessions/runs/conversation_rows.hpp"
#include "daemon/src/sessions/runs/run_persistence.hpp"
#include "daemon/src/state_testing.hpp"
#include "daemon/src/store/goals.hpp"
#include "daemon/src/store/sessions.hpp"
#include "tests/support/log_capture.hpp"

namespace korvend::daemon {
namespace {

using boost::asio::awaitable;
using korvend::testing::LogCapture;
using store::testing::TempDir;

// The drop rule: at a backlog of 2048 deltas are dropped, nothing else is.
TEST(ChatEventQueueSinkTest, CongestionDropsOnlyDeltas) {
  // Drops are logged at trace level, so the capture has to be opened at that level and before the
  // first sink call.
  LogCapture logs("korvend_daemon=trace");
  struct Case {
    std::uint64_t backlog;
    chat::ChatEvent event;
    bool queued;
  };
  // The sink compares with >=, so 2047 is the last backlog at which a delta still goes through and
  // 2048 the first at which it is dropped. The tool call and the trace event are queued even at or
  // far above that mark, because the kind of event is tested as well as the backlog.
  const Case cases[] = {
      {2047, chat::event_kind::TextDelta{"d", std::nullopt}, true},
      {2047, chat::event_kind::ToolArgumentsDelta{std::nullopt, 0, "{"}, true},
      {2048, chat::event_kind::TextDelta{"d", std::nullopt}, false},
      {2048, chat::event_kind::ReasoningDelta{"r", std::nullopt}, false},
      {5000, chat::event_kind::ToolArgumentsDelta{std::nullopt, 0, "{"}, false},
      {2048,
       chat::new_tool_call_event({"c", "memory", "memory_search"}, nlohmann::json::object(), {}),
       true},
      {9000, chat::new_plain_trace_event("t"), true},
  };
  for (const Case& c : cases) {
    auto [sender, receiver] = EventQueue::create();
    // The counter is seeded without putting events in the queue. The sink reads only the counter,
    // so congestion needs no thousands of real events, and whatever try_recv returns below can
    // only be this case's event.
    auto backlog = std::make_shared<EventBacklog>(c.backlog);
    ChatEventQueueSink sink("s1", std::move(sender), backlog, "resume");
    sink.enqueue_chat_event(c.event);
    std::optional<nlohmann::json> queued = receiver.try_recv();
    EXPECT_EQ(queued.has_value(), c.queued)
        << c.backlog << " " << chat::chat_event_kind_str(c.event);
    // With no forwarder nothing counts down, and try_recv on its own leaves the counter alone. A
    // queued event at 2047 therefore leaves 2048, while a dropped one at 2048 leaves 2048, since
    // the sink returns before it counts.
    EXPECT_EQ(backlog->load(), c.backlog + (c.queued ? 1 : 0));
    if (queued) {
      EXPECT_EQ((*queued)["session_id"], "s1");
    }
  }
  std::vector<std::string> dropped =
      logs.lines_with("dropping ephemeral chat event from congested session event queue");
  // The three false rows of the table. The first of them is the text delta at 2048, which is why
  // dropped[0] must carry that backlog. The size check is fatal because the lines are indexed
  // next.
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_NE(dropped[0].find(R"("backlog_len":2048)"), std::string::npos) << dropped[0];
  EXPECT_NE(dropped[0].find(R"("threshold":2048)"), std::string::npos) << dropped[0];
  EXPECT_NE(dropped[0].find(R"("sink":"resume")"), std::string::npos) << dropped[0];

  // Once the forwarder is gone the event is lost and the backlog corrected.
  auto [sender, receiver] = EventQueue::create();
  // The sink counts an event before it sends it, so the counter goes from 3 to 4, the send fails
  // on the closed queue, and the decrement brings it back to 3. Without that step each lost event
  // would raise the backlog for good.
  auto backlog = std::make_shared<EventBacklog>(3);
  ChatEventQueueSink sink("s1", std::move(sender), backlog, "resume");
  { EventQueue::Receiver gone = std::move(receiver); }
  sink.enqueue_chat_event(chat::new_plain_trace_event("late"));
  EXPECT_EQ(backlog->load(), 3u);
  EXPECT_EQ(logs.lines_with("failed to enqueue chat event").size(), 1u);
}

class RunStartTest : public ::testing::Test {
 protected:
  AppState state_with(settings::AgentSettings agent) {
    return testing::make_test_state(tmp.path(), std::move(agent));
  }

  // Declared before the runtime on purpose: members are destroyed in reverse order, so the runtime
  // goes before the directory that its tasks may still write to.
  TempDir tmp;
  Runtime runtime{{.workers = 2}};
};

TEST_F(RunStartTest, LimitsAndSinksFromTheSettings) {
  struct Case {
    std::uint64_t iterations, calls, frontend;
    std::uint64_t want_iterations, want_calls, want_frontend;
  };
  // Zero is raised to 1, values above the ceilings come down to 64, 256 and 64, and values inside
  // the range pass unchanged.
  const Case cases[] = {
      {0, 0, 0, 1, 1, 1},
      {500, 1000, 100, 64, 256, 64},
      {32, 64, 16, 32, 64, 16},
  };
  for (const Case& c : cases) {
    settings::AgentSettings agent;
    agent.agentic_max_iterations = c.iterations;
    agent.max_tool_calls = c.calls;
    agent.max_frontend_local_calls = c.frontend;
    AppState state = state_with(agent);
    // The call is wrapped in a coroutine because start_session_run spawns the forwarder on the
    // current worker and so needs a runtime thread. The lambda's captures live in the closure, not
    // in the coroutine frame; the closure is a temporary that lasts until the end of this
    // statement, by which time the coroutine has been run.
    chat::AgenticRunOptions options =
        async_test::run_with_deadline(runtime, [&]() -> awaitable<chat::AgenticRunOptions> {
          co_return start_session_run(state, "s1");
        }());
    EXPECT_EQ(options.max_iterations, c.want_iterations);
    EXPECT_EQ(options.max_tool_calls, c.want_calls);
    EXPECT_EQ(options.max_frontend_local_calls, c.want_frontend);
    EXPECT_EQ(options.context_window_tokens, 128000u);
    EXPECT_EQ(options.model_client, nullptr);
    EXPECT_EQ(options.hook_runners, std::nullopt);
    EXPECT_NE(options.token_counter, nullptr);
  }

  AppState state = state_with({});
  // The prefix includes the trailing underscore, so "eval_scn1" counts as an ordinary session and
  // keeps its memory write-back.
  for (const auto& [session, writes_back] :
       {std::pair{"eval_scn_1", false}, std::pair{"eval_scn1", true}, std::pair{"s", true}}) {
    chat::AgenticRunOptions options =
        async_test::run_with_deadline(runtime, [&]() -> awaitable<chat::AgenticRunOptions> {
          co_return start_session_run(state, session);
        }());
    EXPECT_EQ(static_cast<bool>(options.memory_writeback), writes_back) << session;
  }

  // Hooks in the settings give one runner over them.
  settings::AgentSettings hooked;
  hooked.hooks = {
      {.event = "PreToolUse",
       .tool_name_pattern = "*",
       .action = settings::RunShellAction{.command = "true", .args = {}, .timeout_ms = 5000}}};
  AppState with_hooks = state_with(hooked);
  chat::AgenticRunOptions options =
      async_test::run_with_deadline(runtime, [&]() -> awaitable<chat::AgenticRunOptions> {
        co_return start_session_run(with_hooks, "s");
      }());
  ASSERT_TRUE(options.hook_runners);
  EXPECT_EQ(options.hook_runners->size(), 1u);

  // The "regular" profile gives the model client and the context window.
  for (std::optional<std::uint64_t> window :
       {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(64000)}) {
    llm::LlmConfig config;
    config.provider = "openai";
    config.api_style = "openai";
    config.base_url = "http://127.0.0.1:9/v1";
    config.model = "m";
    config.api_key = "sk-test";
    config.context_window_tokens = window;
    // Built directly rather than through state_with, which has no parameter for a model
    // configuration.
    AppState with_model =
        build_app_state(tmp.path() / "plugins", nullptr, data_paths(tmp.path()), config, {});
    chat::AgenticRunOptions options =
        async_test::run_with_deadline(runtime, [&]() -> awaitable<chat::AgenticRunOptions> {
          co_return start_session_run(with_model, "s");
        }());
    EXPECT_EQ(options.context_window_tokens, window.value_or(128000));
    EXPECT_NE(options.model_client, nullptr);
  }
}

// The goals handed over before a checkpoint are stored with it, as they were
// handed; a checkpoint with no goals handed since stores none again.
TEST_F(RunStartTest, GoalsAreStoredWithTheCheckpointThatFollows) {
  AppState state = state_with({});
  testing::add_session_row(state, "s1");
  chat::AgenticRunOptions options = async_test::run_with_deadline(
      runtime,
      [&]() -> awaitable<chat::AgenticRunOptions> { co_return start_session_run(state, "s1"); }());
  ASSERT_TRUE(options.goal_sink);
  ASSERT_TRUE(options.checkpoint_sink);
  // Fatal assertions need a function returning void, so a failed load is recorded with EXPECT and
  // an empty list is returned in place of the rows.
  auto goals = [&] {
    Result<std::vector<store::GoalRow>> rows = store::load_session_goals(state.store, "s1");
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (const store::GoalRow& row : rows ? *rows : std::vector<store::GoalRow>{}) {
      out.push_back(row.summary + ":" + row.status);
    }
    return out;
  };
  auto checkpoints = [&] {
    return store::with_connection(state.store, [](store::Connection& conn) -> Result<std::int64_t> {
      Result<store::Statement> stmt =
          conn.prepare("SELECT count(*) FROM checkpoints WHERE session_id = 's1'");
      if (!stmt) return fail(stmt.error());
      Result<bool> row = stmt->step();
      if (!row) return fail(row.error());
      // The count is read before the reset, which ends the current row.
      Result<std::int64_t> count = stmt->column_integer(0);
      stmt->reset();
      return count;
    });
  };

  chat::SessionGoal goal = chat::new_session_goal("walk the notes", chat::GoalKind::kGeneric);
  std::vector<chat::SessionGoal> handed = {goal};
  async_test::run_with_deadline(runtime, options.goal_sink(handed));
  // The same goal, with the same id, is handed over a second time as done before any checkpoint.
  // The later list replaces the earlier one, so the checkpoint leaves a single row with the later
  // status.
  goal.status = chat::GoalStatus::kDone;
  handed = {goal};
  async_test::run_with_deadline(runtime, options.goal_sink(handed));
  async_test::run_with_deadline(runtime, options.checkpoint_sink("s1", R"({"status":"a"})"));
  EXPECT_EQ(goals(), std::vector<std::string>{"walk the notes:done"});
  EXPECT_EQ(checkpoints(), 1);

  // A goal changed in the store meanwhile is not overwritten by a checkpoint
  // that was handed no goals.
  ASSERT_TRUE(store::upsert_goal(state.store, "s1",
                                 store::GoalRow{.id = goal.id,
                                                .parent_id = std::nullopt,
                                                .kind = "generic",
                                                .summary = "walk the notes",
                                                .status = "active",
                                                .metadata_json = std::nullopt,
                                                .created_at_ms = goal.created_at_ms},
                                 1));
  // If the goals handed earlier were still kept after the first checkpoint, this one would write
  // "done" over the "active" just stored.
  async_test::run_with_deadline(runtime, options.checkpoint_sink("s1", R"({"status":"b"})"));
  EXPECT_EQ(goals(), std::vector<std::string>{"walk the notes:active"});
  EXPECT_EQ(checkpoints(), 2);
}

// The conversation handed over after a step is stored with the checkpoint
// that follows, in place of the stored messages; until then the store keeps
// what it had.
TEST_F(RunStartTest, TheConversationIsStoredWithTheCheckpointThatFollows) {
  AppState state = state_with({});
  testing::add_session_row(state, "s1");
  chat::AgenticRunOptions options = async_test::run_with_deadline(
      runtime,
      [&]() -> awaitable<chat::AgenticRunOptions> { co_return start_session_run(state, "s1"); }());
  ASSERT_TRUE(options.conversation_sink);
  auto messages = [&] {
    Result<std::vector<store::MessageRow>> rows = store::load_session_messages(state.store, "s1");
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (const store::MessageRow& row : rows ? *rows : std::vector<store::MessageRow>{}) {
      out.push_back(row.role + ":" + row.content_json);
    }
    return out;
  };
  chat::Conversation conversation{"s1", {chat::make_user_message("look it up")}};
  ASSERT_TRUE(store::append_session_message(state.store, "s1", message_rows(conversation).front()));
  chat::SessionMessage answer;
  answer.role = chat::MessageRole::kAssistant;
  answer.text = "found it";
  // The conversation handed over holds both messages, including the one already stored. Replacing
  // the rows gives two messages; appending would give "look it up" twice.
  conversation.messages.push_back(answer);
  async_test::run_with_deadline(runtime, options.conversation_sink(conversation));
  EXPECT_EQ(messages(), std::vector<std::string>{"user:look it up"});
  async_test::run_with_deadline(runtime, options.checkpoint_sink("s1", R"({"status":"a"})"));
  EXPECT_EQ(messages(), (std::vector<std::string>{"user:look it up", "assistant:found it"}));

  // A checkpoint with no conversation handed since leaves the messages alone.
  ASSERT_TRUE(store::replace_session_messages(state.store, "s1", {}));
  // The emptied table is the marker: a conversation kept past its checkpoint would bring the two
  // messages back here.
  async_test::run_with_deadline(runtime, options.checkpoint_sink("s1", R"({"status":"b"})"));
  EXPECT_TRUE(messages().empty());
}

// Events queued by a run are all published, in order, after its options are
// dropped; the forwarding flag fires then.
TEST_F(RunStartTest, DroppedOptionsStillPublishEveryQueuedEvent) {
  AppState state = state_with({});
  testing::add_session_row(state, "s1");
  auto forwarding = std::make_shared<RunEventsForwarding>();
  async_test::run_with_deadline(runtime, [&]() -> awaitable<void> {
    {
      // The inner block ends the life of the options, and with them the queue's only sending end.
      // Were they still alive at the wait below, the forwarder would go on waiting for events and
      // never fire its signal.
      chat::AgenticRunOptions options = start_session_run(state, "s1", forwarding);
      EXPECT_TRUE(forwarding->started);
      // The loop never suspends and the forwarder shares this worker, so the events gather in the
      // queue and are published in batches rather than one by one.
      for (int i = 0; i < 100; ++i) {
        options.chat_event_sink(chat::new_plain_trace_event("e" + std::to_string(i)));
      }
    }
    EXPECT_TRUE(co_await events_forwarded(*forwarding));
  }());
  Result<std::vector<std::string>> stored = store::with_connection(
      state.store, [](store::Connection& conn) -> Result<std::vector<std::string>> {
        Result<store::Statement> stmt = conn.prepare(
            "SELECT seq || ':' || json_extract(event_json, '$.content') FROM session_events "
            "ORDER BY seq");
        if (!stmt) return fail(stmt.error());
        return store::collect_rows(*stmt,
                                   [](const store::Statement& row) { return row.column_text(0); });
      });
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 100u);
  for (int i = 0; i < 100; ++i) {
    // Sequence numbers start at 1 while the events count from 0, so the rows run from "1:e0" to
    // "100:e99". A lost, repeated or reordered event breaks a pair or the size checked above.
    EXPECT_EQ((*stored)[i], std::to_string(i + 1) + ":e" + std::to_string(i));
  }
}

}  // namespace
}  // namespace korvend::daemon
