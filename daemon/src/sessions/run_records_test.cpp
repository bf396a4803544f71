// Whole session runs in process, over the daemon's own ports, store and
// executor, with a scripted planner: what a client sees (the live events and
// the stored status) when a write the run depends on cannot be stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"
#include "base/src/clock.hpp"
#include "core/src/chat/testing.hpp"
#include "core/src/chat/turn.hpp"
#include "core/src/planner/testing.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/events/event_frame_testing.hpp"
#include "daemon/src/sessions/chat_turn.hpp"
#include "daemon/src/sessions/resume.hpp"
#include "daemon/src/sessions/run_registry.hpp"
#include "daemon/src/sessions/store_value_testing.hpp"
#include "daemon/src/sessions/turn_ports.hpp"
#include "daemon/src/state_testing.hpp"
#include "daemon/src/store/pending.hpp"
#include "tests/support/write_fault.hpp"

namespace korvend::daemon::run_records {
namespace {

using boost::asio::awaitable;

constexpr char kDiskFull[] = "database or disk is full";

using chat::testing::step_answering;
using chat::testing::step_calling;

// The arguments of every memory search the planner asks for.
const nlohmann::json kQuery = {{"query", "notes"}};

// The memory connector's search as the planner sees it: run at once, or
// (`held`) a write that waits for approval.
records::Capability memory_search(bool held = false) {
  records::Capability capability = chat::testing::capability(
      "memory_search", held ? records::CapabilityRisk::kWrite : records::CapabilityRisk::kRead,
      held ? records::ExecutionPolicy::kConfirm : records::ExecutionPolicy::kAuto);
  capability.connector_id = "memory";
  return capability;
}

// One line per event a live follower got: its type, then its content or
// its status.
std::string event_line(const nlohmann::json& event) {
  std::string line = event.value("type", "?");
  if (event.contains("content")) {
    line += " " + event.value("content", "");
  } else if (event.contains("status")) {
    line += " " + event.value("status", "");
  }
  return line;
}

class RunRecordsTest : public ::testing::Test {
 public:
  RunRecordsTest() : state(daemon::testing::make_test_state(tmp.path())) {
    auto models = std::make_shared<ModelServices>(*state.models);
    models->planner = planner;
    state.models = models;
  }

  // Runs one agentic turn of the session on the run slot, as a posted
  // message does, and returns what a follower of the session's stream got.
  std::vector<std::string> run_turn(const std::string& session, chat::SessionToolPolicy policy,
                                    chat::TurnStrategy strategy = chat::TurnStrategy::kAgentic,
                                    std::shared_ptr<planner::Planner> turn_planner = nullptr) {
    EventFrameBroadcast::Receiver rx = subscribe_session_events(state, session);
    auto turn = [&]() -> awaitable<void> {
      auto reserved = co_await reserve_session_run(state, session);
      chat::TurnInput input;
      input.message = "look at my notes";
      input.policy = std::move(policy);
      input.planner = turn_planner ? turn_planner : planner;
      input.strategy = strategy;
      input.settings = turn_settings(state);
      co_await run_reserved_turn(state, session, std::move(input),
                                 std::get<SessionRunReservation>(std::move(reserved)));
    };
    async_test::run_with_deadline(runtime, turn());
    return followed(rx);
  }

  // A turn of a new session whose memory search waits for approval.
  void hold_search(const std::string& session) {
    daemon::testing::add_session_row(state, session);
    planner->add(step_calling("memory_search", "c1", kQuery));
    chat::SessionToolPolicy held;
    held.capabilities = {memory_search(/*held=*/true)};
    run_turn(session, std::move(held));
  }

  // Approves the session's held call and runs its resume on the run slot,
  // as the approval route does; what a follower of the session got.
  std::vector<std::string> approve_and_resume(const std::string& session) {
    EventFrameBroadcast::Receiver rx = subscribe_session_events(state, session);
    auto resume = [&]() -> awaitable<void> {
      Result<std::vector<store::PendingAction>> held = store::list_pending_actions(state.store);
      EXPECT_TRUE(held && held->size() == 1u);
      if (!held || held->size() != 1u) co_return;
      Result<std::optional<store::PendingAction>> approved =
          store::approve_pending_row(state.store, held->front().id, now_ms(), 0);
      EXPECT_TRUE(approved && *approved);
      if (!approved || !*approved) co_return;
      auto reserved = co_await reserve_session_run(state, session);
      co_await run_approved_resume(state, std::move(**approved), session,
                                   std::get<SessionRunReservation>(std::move(reserved)));
    };
    async_test::run_with_deadline(runtime, resume());
    return followed(rx);
  }

  static std::vector<std::string> followed(const EventFrameBroadcast::Receiver& rx) {
    std::vector<std::string> lines;
    while (std::optional<EventFrameBroadcast::Item> item = rx.try_recv()) {
      if (const auto* frame = std::get_if<SharedEventFrame>(&*item)) {
        nlohmann::json event = daemon::testing::frame_event(**frame);
        if (!is_broadcast_only(event)) lines.push_back(event_line(event));
      }
    }
    return lines;
  }

  std::string scalar(const std::string& sql) {
    return daemon::testing::stored_value(state.store, sql);
  }

  // Makes the store refuse inserts into `table` as a full disk would.
  void refuse_inserts(const std::string& table) {
    ASSERT_TRUE(store::with_connection(state.store, [&table](store::Connection& conn) {
      return conn.execute_batch("CREATE TRIGGER refuse_" + table + " BEFORE INSERT ON " + table +
                                " BEGIN SELECT RAISE(ABORT, '" + kDiskFull + "'); END");
    }));
  }

  store::testing::TempDir tmp;
  Runtime runtime{{.workers = 2}};
  AppState state;
  std::shared_ptr<chat::testing::ScriptedPlanner> planner =
      std::make_shared<chat::testing::ScriptedPlanner>();
};

// One tool step (a memory search), then the answer "done".
void script_search_then_answer(chat::testing::ScriptedPlanner& planner) {
  planner.add(step_calling("memory_search", "c1", kQuery));
  planner.add(step_answering("done"));
}

std::string incomplete(const std::string& what, const std::string& reason) {
  return "error run record incomplete: " + what + " could not be stored: " + reason;
}

// Each write a run depends on, made to fail: the run goes no further than
// that write and ends with an `error` naming what could not be stored and
// the store's reason, then `done` "error", leaving the session "error". The
// session's status after `done` cannot be told in the run's events any more:
// it is logged and the session stays as it was.
TEST_F(RunRecordsTest, AWriteThatFailsEndsTheRunInItsError) {
  const std::string disk_full = kDiskFull;
  const std::string no_space = "No space left on device (os error 28)";
  const std::vector<std::string> searched = {"tool_call", "tool_result ok",
                                             "trace connector tool completed"};
  auto then = [](std::vector<std::string> lines, std::vector<std::string> more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  };
  struct Case {
    std::string name;
    std::function<void(RunRecordsTest&)> refuse;
    bool held = false;                   // the call waits for approval
    std::optional<std::string> journal;  // the journal whose appends fail
    std::vector<std::string> events;     // what a follower got
    std::string status;                  // the session's stored status
    std::size_t model_calls;
  };
  auto trigger = [](std::string sql) {
    return [sql](RunRecordsTest& t) {
      ASSERT_TRUE(store::with_connection(
          t.state.store, [&sql](store::Connection& conn) { return conn.execute_batch(sql); }));
    };
  };
  const std::string raise = std::string(" BEGIN SELECT RAISE(ABORT, '") + kDiskFull + "'); END";
  const Case cases[] = {
      {"step", trigger("CREATE TRIGGER refuse BEFORE INSERT ON checkpoints" + raise), false,
       std::nullopt, then(searched, {incomplete("run step", disk_full), "done error"}), "error", 1},
      {"conversation", trigger("CREATE TRIGGER refuse BEFORE INSERT ON messages" + raise), false,
       std::nullopt, then(searched, {incomplete("conversation", disk_full), "done error"}), "error",
       1},
      {"audit chain row",
       trigger("CREATE TRIGGER refuse BEFORE INSERT ON audit WHEN NEW.stream = 'tool_call'" +
               raise),
       false, std::nullopt,
       then(searched, {incomplete("tool call audit record", disk_full), "done error"}), "error", 1},
      {"audit journal line", nullptr, false, "tool_calls.jsonl",
       then(searched, {incomplete("tool call audit record", no_space), "done error"}), "error", 1},
      // The read-back of the call, then the turn's own end.
      {"plan transition", nullptr, false, "plan_transitions.jsonl",
       then(searched, {"text done", incomplete("plan transition", no_space),
                       incomplete("plan transition", no_space), "done error"}),
       "error", 2},
      {"held call",
       trigger("CREATE TRIGGER refuse BEFORE INSERT ON pending_actions" + raise),
       true,
       std::nullopt,
       {"tool_pending awaiting approval for memory_search (memory)",
        incomplete("held call", disk_full), "done error"},
       "error",
       1},
      {"final status", trigger("CREATE TRIGGER refuse BEFORE UPDATE ON sessions" + raise), false,
       std::nullopt, then(searched, {"text done", "done completed"}), "open", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string session = "s-" + std::to_string(&c - cases);
    daemon::testing::add_session_row(state, session);
    if (c.refuse) c.refuse(*this);
    std::optional<korvend::testing::FileWriteFault> full_journal;
    if (c.journal) {
      korvend::testing::WriteFaultOptions journal_only;
      journal_only.path_part = *c.journal;
      full_journal.emplace(journal_only);
    }
    planner->requests.clear();
    script_search_then_answer(*planner);
    chat::SessionToolPolicy policy;
    policy.capabilities = {memory_search(c.held)};
    EXPECT_EQ(run_turn(session, std::move(policy)), c.events);
    full_journal.reset();
    ASSERT_TRUE(store::with_connection(state.store, [](store::Connection& conn) {
      return conn.execute_batch("DROP TRIGGER IF EXISTS refuse");
    }));
    EXPECT_EQ(scalar("SELECT status FROM sessions WHERE id = '" + session + "'"), c.status);
    EXPECT_EQ(planner->requests.size(), c.model_calls);
    planner->clear();
  }
}

// The single planned call of a turn without the agentic loop has no step:
// its audit record is stored once the call is over, and one that cannot be
// stored ends the turn after the call's events.
TEST_F(RunRecordsTest, TheSingleCallEndsInItsAuditRecordsError) {
  daemon::testing::add_session_row(state, "s1");
  auto json_planner = std::make_shared<planner::testing::ScriptedJsonPlanner>();
  json_planner->add(planner::testing::tool_plan_outcome("memory_search", {{"query", "notes"}}));
  chat::SessionToolPolicy policy;
  policy.capabilities = {memory_search()};
  korvend::testing::WriteFaultOptions journal_only;
  journal_only.path_part = "tool_calls.jsonl";
  std::optional<korvend::testing::FileWriteFault> full(journal_only);
  std::vector<std::string> events =
      run_turn("s1", std::move(policy), chat::TurnStrategy::kPlain, json_planner);
  full.reset();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
            (std::vector<std::string>{
                "trace connector tool completed",
                incomplete("tool call audit record", "No space left on device (os error 28)"),
                "done error"}));
  EXPECT_EQ(scalar("SELECT status FROM sessions WHERE id = 's1'"), "error");
  // The chain holds the call all the same.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE stream = 'tool_call'"), "1");
}

// A resumed run stores its steps as a run does: one that cannot be stored
// ends the resume in that error.
TEST_F(RunRecordsTest, AResumedRunEndsInTheErrorOfAStepItCannotStore) {
  hold_search("s1");
  refuse_inserts("checkpoints");
  // After the approved call, the loop goes on with a step of its own.
  planner->add(step_calling("memory_search", "c2", kQuery));
  planner->add(step_answering("done"));
  std::vector<std::string> events = approve_and_resume("s1");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
            (std::vector<std::string>{"error approved but resume failed: run record incomplete: "
                                      "run step could not be stored: " +
                                          std::string(kDiskFull),
                                      "done error"}));
  EXPECT_EQ(std::count(events.begin(), events.end(), "tool_result ok"), 2);
}

// An approved call that ran is "executed" as soon as it returns: a failure
// of the rest of the run (here the model's next answer) fails the run, not
// the action, and the history keeps the call's real result as its answer.
TEST_F(RunRecordsTest, AnApprovedCallThatRanStaysExecutedWhenTheRunFails) {
  hold_search("s1");
  planner->add(fail(Error("LLM planner request failed")));
  std::vector<std::string> events = approve_and_resume("s1");
  EXPECT_EQ(events,
            (std::vector<std::string>{
                "tool_result ok", "error approved but resume failed: LLM planner request failed",
                "done error"}));
  EXPECT_EQ(scalar("SELECT status || ' ' || (exec_finished_at_ms >= exec_started_at_ms) FROM "
                   "pending_actions"),
            "executed 1");
  EXPECT_EQ(scalar("SELECT group_concat(content_json) FROM messages WHERE tool_call_id = 'c1'"),
            R"({"result":{"hits":[],"ok":true},"status":"ok"})");
}

// Under a full disk from the run's first model call on, nothing the run
// does is stored: a follower still sees the calls that ran, then the errors
// naming the store's reason and `done` "error"; the session is left "open",
// among the incomplete ones.
TEST_F(RunRecordsTest, UnderAFullDiskTheRunSaysItsRecordIsIncomplete) {
  daemon::testing::add_session_row(state, "s1");
  korvend::testing::WriteFaultOptions later;
  later.pass = 1'000'000;
  korvend::testing::SqliteWriteFault disk(later);
  planner->on_request = [&disk](std::size_t request) {
    if (request == 1) disk.fail_all();
  };
  script_search_then_answer(*planner);
  chat::SessionToolPolicy policy;
  policy.capabilities = {memory_search()};
  std::vector<std::string> events = run_turn("s1", std::move(policy));
  disk.heal();
  const std::string reason = std::string(kDiskFull) + " (code 13)";  // SQLITE_FULL
  EXPECT_EQ(events, (std::vector<std::string>{
                        "tool_call", "tool_result ok", "trace connector tool completed",
                        incomplete("conversation", reason), incomplete("plan transition", reason),
                        "done error"}));
  EXPECT_EQ(planner->requests.size(), 1u);
  EXPECT_EQ(scalar("SELECT status FROM sessions WHERE id = 's1'"), "open");
  EXPECT_EQ(scalar("SELECT count(*) FROM session_events"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit"), "0");
}

}  // namespace
}  // namespace korvend::daemon::run_records
