// Whole session runs in process, over the daemon's own ports, store and
// executor, with a scripted planner: what a client sees (the live events and
// the stored status) when a write the run depends on cannot be stored.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"
#include "core/src/chat/testing.hpp"
#include "core/src/chat/turn.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/events/event_frame_testing.hpp"
#include "daemon/src/sessions/chat_turn.hpp"
#include "daemon/src/sessions/run_registry.hpp"
#include "daemon/src/sessions/turn_ports.hpp"
#include "daemon/src/state_testing.hpp"

namespace korvend::daemon::run_records {
namespace {

using boost::asio::awaitable;

constexpr char kDiskFull[] = "database or disk is full";

planner::PlannerStep step_calling(std::string tool, std::string id) {
  planner::PlannerStep step;
  step.tool_calls = {planner::ToolPlan{std::move(tool), std::nullopt, std::move(id),
                                       nlohmann::json{{"query", "notes"}}}};
  step.stop_reason = planner::PlannerStopReason::kToolUse;
  return step;
}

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
 protected:
  RunRecordsTest() : state(daemon::testing::make_test_state(tmp.path())) {
    auto models = std::make_shared<ModelServices>(*state.models);
    models->planner = planner;
    state.models = models;
  }

  // Runs one agentic turn of the session on the run slot, as a posted
  // message does, and returns what a follower of the session's stream got.
  std::vector<std::string> run_turn(const std::string& session, chat::SessionToolPolicy policy) {
    EventFrameBroadcast::Receiver rx = subscribe_session_events(state, session);
    auto turn = [&]() -> awaitable<void> {
      auto reserved = co_await reserve_session_run(state, session);
      chat::TurnInput input;
      input.message = "look at my notes";
      input.policy = std::move(policy);
      input.planner = planner;
      input.strategy = chat::TurnStrategy::kAgentic;
      input.settings = turn_settings(state);
      co_await run_reserved_turn(state, session, std::move(input),
                                 std::get<SessionRunReservation>(std::move(reserved)));
    };
    async_test::run_with_deadline(runtime, turn());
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
    Result<std::string> value =
        store::with_connection(state.store, [&](store::Connection& conn) -> Result<std::string> {
          Result<store::Statement> stmt = conn.prepare("SELECT CAST((" + sql + ") AS TEXT)");
          if (!stmt) return fail(stmt.error());
          Result<std::optional<std::string>> row =
              store::next_row(*stmt, [](const store::Statement& r) -> Result<std::string> {
                Result<std::optional<std::string>> text = r.column_optional_text(0);
                if (!text) return fail(text.error());
                return text->value_or("NULL");
              });
          if (!row) return fail(row.error());
          return row->value_or("");
        });
    EXPECT_TRUE(value.has_value()) << sql;
    return value.value_or("");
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

// A run whose held call cannot be stored ends in the store's error, not in
// a `done` "pending" that no approval could answer.
TEST_F(RunRecordsTest, AHeldCallThatCannotBeStoredEndsTheRunInError) {
  daemon::testing::add_session_row(state, "s1");
  refuse_inserts("pending_actions");
  planner->add(step_calling("memory_search", "c1"));
  chat::SessionToolPolicy policy;
  policy.capabilities = {memory_search(/*held=*/true)};
  std::vector<std::string> lines = run_turn("s1", std::move(policy));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(
      std::vector<std::string>(lines.end() - 3, lines.end()),
      (std::vector<std::string>{
          "tool_pending awaiting approval for memory_search (memory)",
          "error run record incomplete: held call could not be stored: " + std::string(kDiskFull),
          "done error"}));
  EXPECT_EQ(scalar("SELECT status FROM sessions WHERE id = 's1'"), "error");
  EXPECT_EQ(scalar("SELECT count(*) FROM pending_actions"), "0");
}

}  // namespace
}  // namespace korvend::daemon::run_records
