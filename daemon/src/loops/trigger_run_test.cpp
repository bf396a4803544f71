/*
 * Checks that the outcome of a loop trigger run reads the same wherever it is reported. A table
 * test feeds turn results straight to the outcome and alert functions. The other tests drive a
 * whole run to its end against a state in a temporary directory, then read back the run record,
 * the broadcast and the log, and in places the store's rows. One fixture runs without a planner;
 * the one derived from it installs a scripted planner, so that a turn can answer, be refused its
 * close or be cut short. The dashboard subscription and the log capture must exist before the run
 * starts, or its reports would be missed.
 */
#include "daemon/src/loops/trigger_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/async/sleep.hpp"
#include "base/src/async/test_support.hpp"
#include "base/src/ids.hpp"
#include "base/src/json_writer.hpp"
#include "core/src/chat/testing.hpp"
#include "daemon/src/loops/registry.hpp"
#include "daemon/src/sessions/store_value_testing.hpp"
#include "daemon/src/state_testing.hpp"
#include "daemon/src/store/alerts.hpp"
#include "daemon/src/tools/kill_switch_control.hpp"
#include "tests/support/log_capture.hpp"

namespace korvend::daemon {
namespace {

using korvend::testing::LogCapture;
using korvend::testing::TempDir;
using records::LoopRunStatus;

// Expected both from the alert function in the table test and from the stored row in the test
// without a planner, so the two paths are held to the same text.
constexpr char kDetail[] =
    "触发器: trig-1 | 执行: m | 状态: failed | 结果: error: no planner configured";

TEST(TriggerRunAlertTest, OutcomeAndAlertTexts) {
  // Seven text events with no closing status still count as a run that ended done, and the summary
  // is their number: "events=7".
  std::vector<chat::ChatEvent> seven;
  for (int i = 0; i < 7; ++i) seven.push_back(chat::new_text_event("t"));
  const std::vector<chat::ChatEvent> aborted = {chat::new_status_event(chat::DoneStatus::kAborted)};
  struct Case {
    TurnResult result;
    std::optional<std::string> kill_switch;  // armed at the turn's start
    LoopRunStatus status;
    std::string summary, severity, title, detail;
  };
  // The cases are best read in pairs. The same aborted events give "aborted: events=1" without a
  // switch text and "aborted: kill switch engaged: stop" with one, while the seven events stay
  // done either way. A nested error is flattened from the outside in, its parts joined by ": ".
  const Case cases[] = {
      {seven, std::nullopt, LoopRunStatus::kDone, "events=7", "info", "任务完成: m",
       "触发器: trig-1 | 执行: m | 状态: done | 结果: events=7"},
      {TurnResult(std::unexpect, "no planner configured"), std::nullopt, LoopRunStatus::kFailed,
       "error: no planner configured", "warn", "任务失败: m", kDetail},
      {aborted, std::nullopt, LoopRunStatus::kFailed, "aborted: events=1", "warn", "任务失败: m",
       "触发器: trig-1 | 执行: m | 状态: failed | 结果: aborted: events=1"},
      // Started under the armed switch: the run names it and its reason.
      {aborted, "kill switch engaged: stop", LoopRunStatus::kFailed,
       "aborted: kill switch engaged: stop", "warn", "任务失败: m",
       "触发器: trig-1 | 执行: m | 状态: failed | 结果: aborted: kill switch engaged: stop"},
      // Cut short while the switch was armed: the switch cut it.
      {TurnResult(std::unexpect, "session aborted"), "kill switch engaged: stop",
       LoopRunStatus::kFailed, "aborted: kill switch engaged: stop", "warn", "任务失败: m",
       "触发器: trig-1 | 执行: m | 状态: failed | 结果: aborted: kill switch engaged: stop"},
      // A switch that did not stop the run is not named.
      {seven, "kill switch engaged: stop", LoopRunStatus::kDone, "events=7", "info", "任务完成: m",
       "触发器: trig-1 | 执行: m | 状态: done | 结果: events=7"},
      // A failed model request keeps its cause, as a session run's error does.
      {TurnResult(std::unexpect,
                  Error("LLM planner request failed", Error("Empty reply from server"))),
       std::nullopt, LoopRunStatus::kFailed,
       "error: LLM planner request failed: Empty reply from server", "warn", "任务失败: m",
       "触发器: trig-1 | 执行: m | 状态: failed | 结果: error: LLM planner request failed: "
       "Empty reply from server"},
  };
  for (const Case& c : cases) {
    TriggerRunOutcome outcome = trigger_run_outcome(c.result, c.kill_switch);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.result_summary, c.summary);
    // The alert is built from the outcome just computed, not from the expected one, so the detail
    // also proves that status and summary pass through unchanged.
    records::DashboardAlert alert = trigger_run_alert("trig-1", "m", outcome, 42);
    EXPECT_TRUE(is_uuid(alert.id));
    // The id is new on each call, so the expected alert borrows it and only its form is checked,
    // one line above. The 42 must come back as the creation time.
    EXPECT_EQ(alert, (records::DashboardAlert{alert.id, "loop_trigger", c.severity, c.title,
                                              c.detail, std::nullopt, false, 42}));
  }
}

class TriggerRunTest : public ::testing::Test {
 protected:
  // Uses the temporary directory while the members are still being initialised, which works only
  // because `tmp` is declared before `state`.
  TriggerRunTest() : state(testing::make_test_state(tmp.path())) {}

  void run(const std::string& label) {
    // Blocks until the coroutine has ended, so the assertions after a call see a settled record
    // and a broadcast that is already queued.
    async_test::run_with_deadline(runtime, run_loop_trigger(state, "trig-1", label, "p"));
  }
  // Gives JSON null when no message is waiting or the item is not JSON. Looking up a field in that
  // null yields null again, so a missing broadcast shows up as a failed comparison rather than an
  // exception.
  nlohmann::json next_broadcast() {
    auto item = receiver.try_recv();
    if (!item || !std::holds_alternative<nlohmann::json>(*item)) return nullptr;
    return std::get<nlohmann::json>(*item);
  }
  // The caller names T, which must be default constructible: a failed query marks the test as
  // failed but lets it go on with an empty T.
  template <class T, class F>
  T query(F fn) {
    auto rows = store::with_connection(state.store, fn);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : T{};
  }

  // The declaration order matters. The directory comes first and so is removed last, after the
  // state that uses it, and the receiver subscribes through a state that already exists, before a
  // test body can start a run.
  TempDir tmp;
  AppState state;
  Runtime runtime;
  JsonBroadcast::Receiver receiver = state.dashboard->channel.subscribe();
};

// Runs whose turn has a scripted planner.
class TriggerRunTurnTest : public TriggerRunTest {
 protected:
  TriggerRunTurnTest() {
    // The services are copied, changed and put back as a new object, so whoever else holds the old
    // one keeps it unchanged. The planner is declared further down but already exists here,
    // because member initialisers run before the constructor's body.
    auto models = std::make_shared<ModelServices>(*state.models);
    models->planner = planner;
    state.models = models;
  }
  void exec(const std::string& sql) {
    // A failed assertion leaves only this helper. The test is marked as failed but continues with
    // its next statement.
    ASSERT_TRUE(store::with_connection(
        state.store, [&sql](store::Connection& conn) { return conn.execute_batch(sql); }));
  }

  // The session's stored `error` and `done` events, in order: "error
  // <content>|done <status>".
  std::string closing_events(const std::string& session_id) {
    // The inner query sorts by `seq` before the rows are joined. An event's text is its content if
    // it has one, else its status, so an error followed by an aborted close reads "error session
    // aborted|done aborted".
    return testing::stored_value(
        state.store,
        "SELECT group_concat(json_extract(event_json, '$.type') || ' ' || "
        "COALESCE(json_extract(event_json, '$.content'), json_extract(event_json, '$.status')), "
        "'|') FROM (SELECT event_json FROM session_events WHERE session_id = '" +
            session_id +
            "' AND json_extract(event_json, '$.type') IN ('error', 'done') ORDER BY "
            "seq)");
  }

  // Shared with the state's model services, so a test can script answers before the run and count
  // the requests after it.
  std::shared_ptr<chat::testing::ScriptedPlanner> planner =
      std::make_shared<chat::testing::ScriptedPlanner>();
};

// Follows one failure through its record, session row, alert row, audit entry, broadcast and log
// line. Ids and times taken from one report are expected in the next, which ties them all to the
// same run.
TEST_F(TriggerRunTest, WithoutAPlannerTheRunFailsAndEveryReportSaysSo) {
  LogCapture log;
  run("m");

  std::vector<LoopRunRecord> runs = list_runs(*state.loops);
  ASSERT_EQ(runs.size(), 1u);
  const LoopRunRecord& r = runs[0];
  EXPECT_TRUE(is_uuid(r.id));
  EXPECT_TRUE(is_uuid(r.session_id));
  EXPECT_EQ(r.trigger_id, "trig-1");
  EXPECT_EQ(r.trigger_label, "m");
  EXPECT_EQ(r.status, LoopRunStatus::kFailed);
  EXPECT_EQ(r.result_summary, "error: no planner configured");
  ASSERT_TRUE(r.finished_ms);
  // Not strictly greater, since a run this short can start and finish within the same millisecond.
  EXPECT_GE(*r.finished_ms, r.started_ms);

  // The session stays known to the daemon; the failed run closed it.
  EXPECT_TRUE(async_test::run_with_deadline(runtime, state.sessions->is_known(r.session_id)));
  // A missing row is turned into an error of its own, so it cannot be mistaken for a session with
  // an empty status.
  auto status = query<std::string>([&r](store::Connection& conn) -> Result<std::string> {
    auto stmt = conn.prepare("SELECT status FROM sessions WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bind_all(r.session_id); !bound) return fail(bound.error());
    if (auto row = stmt->step(); !row || !*row) return failf("no session row");
    return stmt->column_text(0);
  });
  EXPECT_EQ(status, "error");

  auto alerts = query<std::vector<store::DashboardAlertRow>>(
      [](store::Connection& conn) -> Result<std::vector<store::DashboardAlertRow>> {
        auto stmt = conn.prepare(
            "SELECT id, category, severity, title, detail, symbol, acknowledged, created_at_ms "
            "FROM dashboard_alerts");
        if (!stmt) return fail(stmt.error());
        std::vector<store::DashboardAlertRow> out;
        // Each step has three results: an error ends the query, an empty row means the end of the
        // table, and anything else is collected.
        for (;;) {
          auto row = store::next_dashboard_alert_row(*stmt);
          if (!row) return fail(row.error());
          if (!*row) return out;
          out.push_back(**row);
        }
      });
  ASSERT_EQ(alerts.size(), 1u);
  const store::DashboardAlertRow& alert = alerts[0];
  EXPECT_EQ(alert, (store::DashboardAlertRow{alert.id, "loop_trigger", "warn", "任务失败: m",
                                             kDetail, std::nullopt, false, alert.created_at_ms}));
  // Built from the stored row and then expected in the audit entry and the broadcast, so all three
  // must carry the same alert id and creation time.
  nlohmann::json alert_value = records::dashboard_alert_to_value(alert);

  auto audit = query<std::vector<std::string>>(
      [](store::Connection& conn) -> Result<std::vector<std::string>> {
        auto stmt = conn.prepare("SELECT payload_json FROM audit WHERE stream = ?1");
        if (!stmt) return fail(stmt.error());
        if (auto bound = stmt->bind_all("loop_trigger_alert"); !bound) return fail(bound.error());
        std::vector<std::string> out;
        for (;;) {
          auto row = stmt->step();
          if (!row) return fail(row.error());
          if (!*row) return out;
          auto text = stmt->column_text(0);
          if (!text) return fail(text.error());
          out.push_back(*text);
        }
      });
  // Compares the whole list, so a second audit entry would fail the test as surely as a different
  // text.
  EXPECT_EQ(audit, std::vector<std::string>{json::compact(alert_value)});

  // The whole message is compared, so an additional field fails too. In particular
  // `missing_record` must be absent when everything could be stored.
  EXPECT_EQ(json::compact(next_broadcast()),
            json::compact(nlohmann::json{{"type", "loop_run_finished"},
                                         {"trigger_id", "trig-1"},
                                         {"trigger_label", "m"},
                                         {"run_id", r.id},
                                         {"session_id", r.session_id},
                                         {"status", "failed"},
                                         {"alert", alert_value}}));

  std::vector<std::string> fired = log.lines_with("loop trigger fired — starting agentic run");
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_NE(fired[0].find(R"("level":"INFO")"), std::string::npos) << fired[0];
  EXPECT_NE(
      fired[0].find(R"("trigger_id":"trig-1","trigger_label":"m","session_id":")" + r.session_id),
      std::string::npos)
      << fired[0];
  // One line for the failed run, naming the loop run and its session.
  std::vector<std::string> failed = log.lines_with("loop trigger run failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(R"("level":"WARN")"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find(R"("trigger_id":"trig-1","run_id":")" + r.id + R"(","session_id":")" +
                           r.session_id + R"(","error":"no planner configured")"),
            std::string::npos)
      << failed[0];
  // The session's own failure message must not appear, or one failed run would be reported twice.
  EXPECT_TRUE(log.lines_with("session run failed").empty());
}

// Without a store the run's session cannot be stored: the run fails before
// its turn, and its record and broadcast name the alert that is missing.
TEST_F(TriggerRunTest, WithoutAStoreTheRunFailsBeforeItsTurnAndSaysTheAlertIsMissing) {
  // A regular file where the store's directory should be.
  std::ofstream(tmp.path() / "blocked") << "x";
  // The parent of this path is a regular file, so no database can be created or opened below it.
  // The path is changed after the state was built and before the run first needs it.
  state.store.set_path(tmp.path() / "blocked" / "korvend.sqlite");
  LogCapture log;
  run("m");

  std::vector<LoopRunRecord> runs = list_runs(*state.loops);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, LoopRunStatus::kFailed);
  ASSERT_TRUE(runs[0].result_summary);
  // `rfind` with position 0 matches only at the start of the text. The rest is the store's own
  // error message, which the test leaves open.
  EXPECT_EQ(runs[0].result_summary->rfind("error: the session could not be stored: ", 0), 0u)
      << *runs[0].result_summary;
  ASSERT_TRUE(runs[0].missing_record);
  EXPECT_EQ(runs[0].missing_record->rfind("dashboard alert could not be stored: ", 0), 0u)
      << *runs[0].missing_record;
  nlohmann::json message = next_broadcast();
  EXPECT_EQ(message["status"], "failed");
  // The alert still reaches the dashboard channel although its row could not be written.
  EXPECT_EQ(message["alert"]["severity"], "warn");
  EXPECT_EQ(message["missing_record"], *runs[0].missing_record);
  std::vector<std::string> failed = log.lines_with("loop trigger run failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(R"("run_id":")" + runs[0].id + R"(")"), std::string::npos) << failed[0];
  std::vector<std::string> warned = log.lines_with("loop trigger alert insert_alert failed: ");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find(R"("level":"WARN")"), std::string::npos) << warned[0];
}

// A run whose turn answered but whose close (its `done` and the session's
// status) the store refused did not end done: the record, the alert and the
// broadcast say it failed and name the missing record, with one warning.
TEST_F(TriggerRunTurnTest, ARunWhoseCloseIsNotStoredFailsAndNamesTheMissingRecord) {
  // Refuses only the `done` event. Other events are inserted as usual, so the turn itself succeeds
  // and the failure arises at the close; the message given here is looked for in the record below.
  exec(
      "CREATE TRIGGER refuse_done BEFORE INSERT ON session_events WHEN "
      "json_extract(NEW.event_json, '$.type') = 'done' BEGIN SELECT RAISE(ABORT, 'no room "
      "for the end'); END");
  planner->add(chat::testing::step_answering("done"));
  LogCapture log;
  run("m");

  // Proves that the model was really asked, so the failure cannot come from a turn that never
  // started.
  EXPECT_EQ(planner->requests.size(), 1u);
  std::vector<LoopRunRecord> runs = list_runs(*state.loops);
  ASSERT_EQ(runs.size(), 1u);
  const LoopRunRecord& r = runs[0];
  EXPECT_EQ(r.status, LoopRunStatus::kFailed);
  ASSERT_TRUE(r.missing_record);
  EXPECT_TRUE(r.missing_record->starts_with("session run end could not be stored: ") &&
              r.missing_record->find("no room for the end") != std::string::npos)
      << *r.missing_record;
  // The turn had no error of its own, so the missing close becomes the run's error, word for word.
  EXPECT_EQ(r.result_summary, "error: " + *r.missing_record);
  nlohmann::json message = next_broadcast();
  EXPECT_EQ(message["status"], "failed");
  EXPECT_EQ(message["missing_record"], *r.missing_record);
  EXPECT_EQ(message["alert"]["severity"], "warn");
  EXPECT_EQ(message["alert"]["title"], "任务失败: m");
  std::vector<std::string> failed = log.lines_with("loop trigger run failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("session run end could not be stored: "), std::string::npos)
      << failed[0];
}

// A run the kill switch stops, started while it is armed (no model is
// asked) or midway (armed while the model is asked): its record, its alert
// and its one warning name the switch and its reason, and its session tells
// how it ended.
TEST_F(TriggerRunTurnTest, ARunTheSwitchStopsNamesIt) {
  struct Case {
    std::string name;
    bool midway;                 // armed while the model is asked; else before the run
    std::string closing_events;  // the session's stored `error` and `done` events
  };
  // The session's `error` event differs between the cases: it carries the switch's text when the
  // turn never starts, but "session aborted" when it is cut short. The run's summary must name the
  // switch in both.
  const Case cases[] = {
      {"armed before the run", false, "error kill switch engaged: stop|done aborted"},
      {"armed midway", true, "error session aborted|done aborted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same planner, and the first never asks for its answer, so the script has
    // to start afresh.
    planner->clear();
    planner->add(chat::testing::step_answering("done"));
    auto armed = std::make_shared<std::atomic<bool>>(false);
    // Captures nothing and takes its values as parameters, because a coroutine keeps its
    // parameters in its own frame, whereas captures would stay behind in the lambda object.
    auto arm = [](AppState state,
                  std::shared_ptr<std::atomic<bool>> done) -> boost::asio::awaitable<void> {
      (void)co_await arm_kill_switch(state, std::string("stop"), 1);
      *done = true;
    };
    // Drops a hook left by an earlier pass, whose references to that pass's variables would no
    // longer be valid.
    planner->before_answer = nullptr;
    if (c.midway) {
      // Arming runs as a task of its own, so that cutting the turn short does not cut off the
      // arming too. The hour of sleep holds the answer back far beyond the test, leaving the
      // switch as the only thing that can end the turn in time.
      planner->before_answer = [&](std::size_t) -> boost::asio::awaitable<void> {
        runtime.spawn(arm(state, armed), "arm");
        co_await sleep_for(std::chrono::hours(1));
      };
    } else {
      async_test::run_with_deadline(runtime, arm(state, armed));
    }
    LogCapture log;
    run("m");
    // Midway, the run can end before the arming task has set its flag. Waiting here keeps that
    // task from overlapping the disarming at the end of the pass.
    async_test::wait_until([&] { return armed->load(); }, "the kill switch");

    // No request when the switch was armed first, one when it was armed during the answer: this
    // tells the two ways of stopping apart.
    EXPECT_EQ(planner->requests.size(), c.midway ? 1u : 0u);
    std::vector<LoopRunRecord> runs = list_runs(*state.loops);
    ASSERT_FALSE(runs.empty());
    // On the second pass the list also holds the first case's run, so the test relies on the
    // newest run being at the front.
    const LoopRunRecord& r = runs.front();
    EXPECT_EQ(r.status, LoopRunStatus::kFailed);
    EXPECT_EQ(r.result_summary, "aborted: kill switch engaged: stop");
    EXPECT_FALSE(r.missing_record);
    EXPECT_EQ(next_broadcast()["alert"]["detail"],
              "触发器: trig-1 | 执行: m | 状态: failed | 结果: aborted: kill switch engaged: stop");
    std::vector<std::string> failed = log.lines_with("loop trigger run failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find(R"("error":"kill switch engaged: stop")"), std::string::npos)
        << failed[0];
    EXPECT_EQ(closing_events(r.session_id), c.closing_events);
    (void)async_test::run_with_deadline(runtime, disarm_kill_switch(state));
  }
}

}  // namespace
}  // namespace korvend::daemon
