/*
 * Pins the JSON of subagent runs from the inside out: a single handoff package, then the tagged
 * events, then the whole run record. Each test compares the declaration-order form with the sorted
 * one, reads the written text back, and lists inputs that must fail with their exact message,
 * position and path. Literal texts are spelled out so that a change in key order or in what is
 * omitted shows up at once.
 */
#include "core/src/records/subagent_run.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/src/json_writer.hpp"
#include "core/src/records/journal.hpp"
#include "core/src/records/read_cases.hpp"

namespace korvend::records {
namespace {

using testing::expect_read_failures;

// Leaves open_questions, token_usage and meta_json at their initialisers, so the expected texts
// show an empty list being written while the other two keys are left out.
HandoffPackage package(std::string task_id, double confidence) {
  return HandoffPackage{.task_id = std::move(task_id),
                        .summary = "done",
                        .evidence = {"tool_result:quote:ok:1"},
                        .confidence = confidence};
}

TEST(SubagentRunTest, HandoffPackageForms) {
  HandoffPackage bare = package("a", 0.75);
  EXPECT_EQ(handoff_package_to_json(bare),
            R"({"task_id":"a","summary":"done","evidence":["tool_result:quote:ok:1"],)"
            R"("open_questions":[],"confidence":0.75})");

  // JSON has no NaN, and confidence is a required key, so it has to appear as null; omitting it
  // would make the text unreadable to the reader.
  HandoffPackage full = package("b", std::numeric_limits<double>::quiet_NaN());
  full.token_usage = 12;
  // The nested object is a plain nlohmann::json, which sorts its keys, so child_session_id
  // precedes role even in the declaration-order text.
  full.meta_json = {{"role", "analyst"}, {"child_session_id", "c1"}};
  EXPECT_EQ(handoff_package_to_json(full),
            R"({"task_id":"b","summary":"done","evidence":["tool_result:quote:ok:1"],)"
            R"("open_questions":[],"token_usage":12,"confidence":null,)"
            R"("meta_json":{"child_session_id":"c1","role":"analyst"}})");
  // The same package as a dynamic value sorts the outer keys too: confidence moves from near the
  // end to the front and task_id goes behind summary.
  EXPECT_EQ(json::compact(json::to_value(full)),
            R"({"confidence":null,"evidence":["tool_result:quote:ok:1"],)"
            R"("meta_json":{"child_session_id":"c1","role":"analyst"},"open_questions":[],)"
            R"("summary":"done","task_id":"b","token_usage":12})");

  // A confidence written as null reads back, as NaN, instead of failing the journal.
  auto back = json::read<HandoffPackage>(handoff_package_to_json(full));
  ASSERT_TRUE(back) << back.error().text();
  // NaN is unequal to itself as a double, so the value is tested with isnan instead of an equality
  // check.
  EXPECT_TRUE(std::isnan(back->confidence));
  EXPECT_EQ(back->token_usage, 12u);

  // A missing field is reported at the closing brace, column 29 in the first case, while a value
  // of the wrong type is reported at its own end, column 48 for the closing quote of "high", with
  // the field as path.
  expect_read_failures<HandoffPackage>({
      {R"({"task_id":"a","summary":"s"})", "missing field `confidence` at line 1 column 29", ""},
      {R"({"task_id":"a","confidence":1})", "missing field `summary` at line 1 column 30", ""},
      {R"({"task_id":"a","summary":"s","confidence":"high"})",
       "invalid type: string \"high\", expected f64 at line 1 column 48", "confidence"},
  });
}

TEST(SubagentRunTest, EventsAreTaggedByType) {
  // One event of each kind, so the round trip below has to restore every alternative of the
  // variant.
  std::vector<ScopedSubagentExecutionEvent> events = {
      SubagentGroupStarted{0, {"a", "b"}},
      SubagentHandoff{0, package("a", 0.5)},
      SubagentEscalateToHuman{1, package("b", 0.2), "confidence below 0.45"},
  };
  SubagentRunRecord run{.session_id = "sub1",
                        .goal = "g",
                        .status = SubagentRunStatus::kCompleted,
                        .started_at_ms = 1,
                        .plan = {"g", {}, {{"a", "b"}}, "Synthesize"},
                        .events = events};
  std::string line = journal_line(run);
  // Only the start of the handoff event is matched; its package has the same form as the
  // escalation's, which is matched in full next.
  EXPECT_NE(line.find(R"("events":[{"type":"group_started","group_index":0,"task_ids":["a","b"]},)"
                      R"({"type":"handoff","group_index":0,"package":{"task_id":"a",)"),
            std::string::npos)
      << line;
  EXPECT_NE(
      line.find(R"({"type":"escalate_to_human","group_index":1,"package":{"task_id":"b",)"
                R"("summary":"done","evidence":["tool_result:quote:ok:1"],)"
                R"("open_questions":[],"confidence":0.2},"reason":"confidence below 0.45"}])"),
      std::string::npos)
      << line;
  // Equality of the whole record shows that type alone leads the reader to the right event kind,
  // since group_index is common to all three.
  EXPECT_EQ(json::read<SubagentRunRecord>(line), run);
  // In the sorted form type is an ordinary key and lands last, after reason, instead of first as
  // in the journal line.
  EXPECT_EQ(json::compact(subagent_event_to_value({events[2]})),
            R"([{"group_index":1,"package":{"confidence":0.2,"evidence":)"
            R"(["tool_result:quote:ok:1"],"open_questions":[],"summary":"done","task_id":"b"},)"
            R"("reason":"confidence below 0.45","type":"escalate_to_human"}])");

  // In the second case the tag follows another key and is still found, so type need not come first
  // on reading; the error points at the end of the tag's value, column 33.
  expect_read_failures<ScopedSubagentExecutionEvent>({
      {R"({"type":"handoff","group_index":0})", "missing field `package` at line 1 column 34", ""},
      {R"({"group_index":0,"type":"started"})",
       "unknown variant `started`, expected one of `group_started`, `handoff`, "
       "`escalate_to_human` at line 1 column 33",
       ""},
  });
}

TEST(SubagentRunTest, RunRecordShowsNullEndAndLeavesOutAbsentReportAndError) {
  AgentTask task;
  task.id = "t1";
  task.role = "analyst";
  task.prompt = "Run the analyst scoped subagent task.";
  SubagentRunRecord run{.session_id = "sub2",
                        .goal = "g",
                        .status = SubagentRunStatus::kCancelled,
                        .started_at_ms = 10,
                        .plan = {"g", {task}, {{"t1"}}, "Synthesize"}};
  nlohmann::json value = subagent_run_to_value(run);
  EXPECT_EQ(json::compact(value["plan"]["groups"]), R"([["t1"]])");
  // The plan is compared on its own, so it is taken out here to keep the literal for the remaining
  // keys short.
  value.erase("plan");
  EXPECT_EQ(json::compact(value),
            R"({"completed_at_ms":null,"events":[],"goal":"g","session_id":"sub2",)"
            R"("started_at_ms":10,"status":"cancelled"})");
  EXPECT_EQ(scoped_plan_to_value(run.plan), json::to_value(run.plan));

  // The same run now gets an end, an error and a report, the optional fields that were null or
  // absent above.
  run.completed_at_ms = 20;
  run.error = "subagent loop failed: boom";
  // group_results nests one list per group, here one group with one package, while handoffs holds
  // the same package in a flat list.
  run.report = ScopedSubagentRunReport{
      "g", {{"t1"}}, {{package("t1", 1.0)}}, {package("t1", 1.0)}, "merged"};
  std::string line = journal_line(run);
  EXPECT_NE(line.find(R"("report":{"root_goal":"g","groups":[["t1"]],"group_results":[[{)"),
            std::string::npos);
  // error is the last declared field, so its closing brace also ends the record.
  EXPECT_NE(line.find(R"("merged_context":"merged"},"error":"subagent loop failed: boom"})"),
            std::string::npos)
      << line;
  EXPECT_EQ(json::read<SubagentRunRecord>(line), run);
  EXPECT_EQ(subagent_run_report_to_value(*run.report)["merged_context"], "merged");

  // The path names the nearest enclosing field: the third case lacks a key inside plan, so the
  // path is plan and column 112 is the inner object's closing brace, not the record's.
  expect_read_failures<SubagentRunRecord>({
      {R"({"session_id":"s","goal":"g","status":"completed","started_at_ms":1})",
       "missing field `plan` at line 1 column 68", ""},
      {R"({"session_id":"s","goal":"g","status":"done","started_at_ms":1,"plan":{}})",
       "unknown variant `done`, expected one of `completed`, `failed`, `cancelled` at line 1 "
       "column 44",
       "status"},
      {R"({"session_id":"s","goal":"g","status":"failed","started_at_ms":1,"plan":)"
       R"({"root_goal":"g","tasks":[],"groups":[]}})",
       "missing field `synthesizer_prompt` at line 1 column 112", "plan"},
  });
}

}  // namespace
}  // namespace korvend::records
