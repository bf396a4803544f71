#include "daemon/src/evals/scenario_run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/async/sleep.hpp"
#include "base/src/async/test_support.hpp"
#include "base/src/clock.hpp"
#include "core/src/chat/testing.hpp"
#include "daemon/src/sessions/calls/call_settlement.hpp"
#include "daemon/src/sessions/queue/run_registry.hpp"
#include "daemon/src/sessions/runs/agentic_turn.hpp"
#include "daemon/src/sessions/runs/run_start.hpp"
#include "daemon/src/sessions/store_value_testing.hpp"
#include "daemon/src/state_testing.hpp"
#include "daemon/src/store/calls_out.hpp"
#include "daemon/src/store/pending.hpp"
#include "daemon/src/store/session_events.hpp"
#include "daemon/src/store/sessions.hpp"
#include "tests/support/daemon_process.hpp"

namespace korvend::daemon {
namespace {

using boost::asio::awaitable;

// A scenario turn on the session's slot that `runs` (on its reservation)
// until its timeout lands, then the close of the timed-out turn.
awaitable<void> time_out_turn(const AppState& state, const std::string& session,
                              const std::function<awaitable<void>(SessionRunReservation&)>& runs) {
  auto reserved = co_await reserve_session_run(state, session);
  auto& reservation = std::get<SessionRunReservation>(reserved);
  co_await runs(reservation);
  // The timeout lands here.
  Status closed = co_await close_timed_out_turn(state, session, reservation);
  EXPECT_TRUE(closed);
  co_await reservation.release();
}

// A scenario turn dropped at its timeout, once it stored its own `done` and
// once before it stored anything: the close ends the session as a run that
// failed only in the second case, so that a run has one `done` and the
// session's stored status is that of its last.
TEST(ScenarioTurnTimeoutTest, TheCloseStoresNothingAfterTheTurnsOwnDone) {
  struct Case {
    std::string name;
    bool turn_closed;    // the turn stored its `done` before the timeout
    std::string dones;   // the statuses of the session's stored `done` events
    std::string errors;  // its stored `error` events
    std::string status;  // its stored status
  };
  const Case cases[] = {
      {"timeout after the turn's done", true, "completed", "", "completed"},
      {"timeout before the turn stored anything", false, "error", "turn timeout", "error"},
  };
  store::testing::TempDir tmp;
  Runtime runtime{{.workers = 2}};
  AppState state = testing::make_test_state(tmp.path());
  auto planner = std::make_shared<chat::testing::ScriptedPlanner>();
  // The `field` of the session's stored events of `type`, in order.
  auto stored = [&state](const std::string& session, const std::string& type,
                         const std::string& field) {
    return testing::stored_value(state.store,
                                 "SELECT COALESCE(group_concat(v, ','), '') FROM (SELECT "
                                 "json_extract(event_json, '$." +
                                     field + "') AS v FROM session_events WHERE session_id = '" +
                                     session + "' AND json_extract(event_json, '$.type') = '" +
                                     type + "' ORDER BY seq)");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string session = "eval_scn_" + std::to_string(&c - cases);
    testing::add_session_row(state, session);
    auto turn = [&](SessionRunReservation& reservation) -> awaitable<void> {
      if (c.turn_closed) {
        planner->add(chat::testing::step_answering("done"));
        TurnRequest request;
        request.session_id = session;
        request.message = "check my notes";
        request.forwarding = std::make_shared<RunEventsForwarding>();
        Result<std::vector<chat::ChatEvent>> ran =
            co_await drive_agentic_turn(planner, state, std::move(request), &reservation);
        EXPECT_TRUE(ran);
      }
    };
    async_test::run_with_deadline(runtime, time_out_turn(state, session, turn));
    EXPECT_EQ(stored(session, "done", "status"), c.dones);
    EXPECT_EQ(stored(session, "error", "content"), c.errors);
    EXPECT_EQ(testing::stored_value(state.store,
                                    "SELECT status FROM sessions WHERE id = '" + session + "'"),
              c.status);
  }
}

// A turn dropped at its timeout while one of its calls is still out: the
// close audits the call as one that may have run (one journal line, one
// chain row, decision "allow", result "error"), answers it in the session's
// history with that cause, and drops its note.
TEST(ScenarioTurnTimeoutTest, TheCloseAnswersAndAuditsTheCallsStillOut) {
  store::testing::TempDir tmp;
  Runtime runtime{{.workers = 2}};
  AppState state = testing::make_test_state(tmp.path());
  const std::string session = "eval_scn_out";
  testing::add_session_row(state, session);
  // The turn handed the call off; no answer came before the timeout.
  auto turn = [&](SessionRunReservation&) -> awaitable<void> {
    store::CallOut call{session,          "c1",   "memory", "memory_search",
                        {{"query", "x"}}, "chat", now_ms()};
    EXPECT_TRUE(store::with_open_store(
        state.store, [&call](store::OpenStore& open) { return store::note_call_out(open, call); }));
    co_return;
  };
  async_test::run_with_deadline(runtime, time_out_turn(state, session, turn));
  auto scalar = [&state](const std::string& sql) {
    return testing::stored_value(state.store, sql);
  };
  EXPECT_EQ(scalar("SELECT content_json FROM messages WHERE session_id = '" + session +
                   "' AND role = 'tool' AND tool_call_id = 'c1'"),
            store::synthetic_tool_result_json(std::string("turn timeout: ") + kMayHaveRunText));
  EXPECT_EQ(scalar("SELECT group_concat(json_extract(payload_json, '$.decision') || ' ' || "
                   "json_extract(payload_json, '$.result_status')) FROM audit WHERE stream = "
                   "'tool_call' AND json_extract(payload_json, '$.session_id') = '" +
                   session + "'"),
            "allow error");
  std::vector<std::string> lines;
  for (const std::string& line : korvend::testing::read_lines(state.config->tool_audit_path)) {
    nlohmann::json record = nlohmann::json::parse(line);
    if (record["session_id"] == session) {
      lines.push_back(record["decision"].get<std::string>() + " " +
                      record["result_status"].get<std::string>());
    }
  }
  EXPECT_EQ(lines, std::vector<std::string>{"allow error"});
  EXPECT_EQ(scalar("SELECT count(*) FROM calls_out WHERE session_id = '" + session + "'"), "0");
}

// A turn whose end its session could not store did not end as scored: the
// turn is in error, naming the record it lacks; a turn that timed out says
// that first.
TEST(ScenarioTurnEndTest, ATurnWhoseCloseIsNotStoredIsNoPass) {
  struct Case {
    std::string name;
    bool answers;  // the model answers; else it never does, and the turn times out
    std::string error;
  };
  const std::string missing = "session run end could not be stored: no room for the end";
  const Case cases[] = {
      {"the turn answered", true, missing},
      {"the turn timed out", false, "turn timeout; " + missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::testing::TempDir tmp;
    Runtime runtime{{.workers = 2}};
    AppState state = testing::make_test_state(tmp.path());
    auto planner = std::make_shared<chat::testing::ScriptedPlanner>();
    planner->add(chat::testing::step_answering("done"));
    if (!c.answers) {
      planner->before_answer = [](std::size_t) -> awaitable<void> {
        co_await sleep_for(std::chrono::hours(1));
      };
    }
    auto models = std::make_shared<ModelServices>(*state.models);
    models->planner = planner;
    state.models = models;
    ASSERT_TRUE(store::with_connection(state.store, [](store::Connection& conn) {
      return conn.execute_batch(
          "CREATE TRIGGER refuse_done BEFORE INSERT ON session_events WHEN "
          "json_extract(NEW.event_json, '$.type') = 'done' BEGIN SELECT RAISE(ABORT, 'no room "
          "for the end'); END");
    }));
    records::ScenarioCase scenario;
    scenario.case_id = "c";
    scenario.timeout_secs = c.answers ? 120 : 1;
    scenario.turns = {records::ScenarioTurn{"check my notes", {}, {}}};

    PlayedScenarioCase played =
        async_test::run_with_deadline(runtime, run_scenario_case(state, scenario, std::nullopt));
    const records::ScenarioCaseResult& result = played.result;
    EXPECT_EQ(result.status, "error");
    EXPECT_EQ(result.error, c.error);
    ASSERT_EQ(result.turn_results.size(), 1u);
    EXPECT_EQ(result.turn_results[0].status, records::ScenarioStatus::kError);
    EXPECT_EQ(result.turn_results[0].error, c.error);
  }
}

}  // namespace
}  // namespace korvend::daemon
