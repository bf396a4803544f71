/*
 * Pins the exact JSON text of the evaluation, loop run and allow-rule records, so a renamed,
 * reordered or newly omitted key fails a test. A trajectory score and a suite run are written two
 * ways, as text in declaration order and as dynamic values whose keys nlohmann::json sorts, and
 * are then read back and compared. Malformed input is matched against the reader's whole message
 * with its column, and the field it names. The tests share no state beyond the score that
 * clean_score builds afresh on each call.
 */
#include "core/src/records/eval_run.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/src/json_writer.hpp"
#include "core/src/records/journal.hpp"
#include "core/src/records/loop_run.hpp"
#include "core/src/records/read_cases.hpp"
#include "core/src/settings/tool_allow_rule.hpp"

namespace korvend::records {
namespace {

using testing::expect_read_failures;

// The members not named here keep their zeros and empty lists, which the expected texts below
// spell out. The score is finite on purpose: records compare with the defaulted ==, and a NaN
// score would make a record unequal even to itself.
TrajectoryScore clean_score() {
  return TrajectoryScore{.score = 1.0, .total_tool_calls = 2, .readback_count = 1};
}

TEST(TrajectoryScoreTest, AllNineKeysAlwaysAndAbsentListsReadAsEmpty) {
  TrajectoryScore score = clean_score();
  // The text starts with the key and has no outer braces, because a line writer embeds it inside
  // an object of its own.
  EXPECT_EQ(trajectory_score_to_json(score),
            R"("score":{"score":1.0,"total_tool_calls":2,"denied_tool_calls":0,)"
            R"("failed_tool_calls":0,"forbidden_tool_calls":0,"readback_count":1,)"
            R"("missing_expected_tools":[],"missing_required_readbacks":[],"issues":[]})");
  EXPECT_EQ(json::compact(trajectory_score_to_value(score)),
            R"({"denied_tool_calls":0,"failed_tool_calls":0,"forbidden_tool_calls":0,"issues":[],)"
            R"("missing_expected_tools":[],"missing_required_readbacks":[],"readback_count":1,)"
            R"("score":1.0,"total_tool_calls":2})");

  // Lines whose writer left the empty lists out still read.
  auto seven = json::read<TrajectoryScore>(
      R"({"score":1.0,"total_tool_calls":2,"denied_tool_calls":0,"failed_tool_calls":0,)"
      R"("forbidden_tool_calls":0,"readback_count":1,"issues":[]})");
  // The input has seven of the nine keys. The two absent lists are `defaulted` in the record
  // table, so they come back empty and the result equals the full score.
  ASSERT_TRUE(seven) << seven.error().text();
  EXPECT_EQ(*seven, score);

  // NaN has no JSON form, so the score is written as null and read back as NaN. The test checks
  // the members one by one, since NaN never equals NaN and comparing whole records would fail.
  score.score = std::numeric_limits<double>::quiet_NaN();
  score.issues = {"expected tool quote was never called"};
  score.missing_expected_tools = {"quote"};
  nlohmann::json value = trajectory_score_to_value(score);
  EXPECT_TRUE(value["score"].is_null());
  auto back = json::read<TrajectoryScore>(json::compact(value));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(std::isnan(back->score));
  EXPECT_EQ(back->missing_expected_tools, std::vector<std::string>{"quote"});

  // The first input lacks three lists, but only `issues` is required, so that is the one named.
  // The second lacks nearly every key and the error names `score`, the first required one in
  // declaration order. Both columns are the closing brace, at 120 and 22, as a key can only be
  // known to be missing once the object ends.
  expect_read_failures<TrajectoryScore>({
      {R"({"score":1,"total_tool_calls":0,"denied_tool_calls":0,"failed_tool_calls":0,)"
       R"("forbidden_tool_calls":0,"readback_count":0})",
       "missing field `issues` at line 1 column 120", ""},
      {R"({"total_tool_calls":0})", "missing field `score` at line 1 column 22", ""},
  });
}

TEST(EvalSuiteRunTest, RunningRecordAndItsRoundTrip) {
  // The members left out show the two kinds of absent value: `completed_at_ms` has no omit rule
  // and is written as null, while `report`, `error` and the other omittable members leave no key
  // at all.
  EvalSuiteRunRecord running{.run_id = "e1",
                             .suite_id = "smoke",
                             .status = EvalRunStatus::kRunning,
                             .started_at_ms = 1000,
                             .case_count = 1};
  EXPECT_EQ(journal_line(running),
            R"({"run_id":"e1","suite_id":"smoke","status":"running","started_at_ms":1000,)"
            R"("completed_at_ms":null,"case_count":1,"passed":false,"passed_count":0,)"
            R"("failed_count":0})"
            "\n");
  EXPECT_EQ(json::compact(eval_suite_run_to_value(running)),
            R"({"case_count":1,"completed_at_ms":null,"failed_count":0,"passed":false,)"
            R"("passed_count":0,"run_id":"e1","started_at_ms":1000,"status":"running",)"
            R"("suite_id":"smoke"})");

  EvalSuiteRunRecord done = running;
  done.status = EvalRunStatus::kCompleted;
  done.completed_at_ms = 2000;
  done.passed = true;
  done.passed_count = 1;
  done.model_profile = "regular";
  // Given out of order to show that std::map sorts the plugin names: `alpha` is written before
  // `zeta` in the journal line too, although the record's own keys keep declaration order there.
  done.plugin_versions = {{"zeta", "2.0"}, {"alpha", "1.0"}};
  done.daemon_version = "0.1.0";
  done.report =
      BenchmarkSuiteReport{"smoke", true, 1, 0, {{"c1", "s1", "pass", 0.7, clean_score()}}};
  // Only status and score are set, so this turn must be written with just those two keys. The
  // failed turn below sets all five, which covers both sides of the omit rules in one list.
  ScenarioTurnResult skipped{.status = ScenarioStatus::kSkipped, .score = 0.0};
  ScenarioTurnResult failed{.status = ScenarioStatus::kFail,
                            .score = 0.25,
                            .final_text = "no",
                            .denied_tools = {"place_order"},
                            .error = "denied"};
  done.scenario_report = ScenarioSuiteReport{"smoke",
                                             true,
                                             1,
                                             0,
                                             {{.case_id = "c2",
                                               .session_id = "s2",
                                               .status = "pass",
                                               .turn_results = {skipped, failed},
                                               .min_score = 0.5,
                                               .score = clean_score()}}};
  std::string line = journal_line(done);
  EXPECT_NE(line.find(R"("model_profile":"regular","plugin_versions":{"alpha":"1.0","zeta":"2.0"},)"
                      R"("daemon_version":"0.1.0","scenario_report":{)"),
            std::string::npos)
      << line;
  // The skipped turn has no `denied_tools` key because an empty list is omitted there, unlike the
  // lists of a trajectory score, which are written as [].
  EXPECT_NE(line.find(R"("turn_results":[{"status":"skipped","score":0.0},{"status":"fail",)"
                      R"("score":0.25,"final_text":"no","denied_tools":["place_order"],)"
                      R"("error":"denied"}],"min_score":0.5,"score":{"score":1.0,)"),
            std::string::npos)
      << line;
  // The line still ends in its line feed, which the reader accepts as trailing white space.
  // Equality of the whole record works because every score in it is finite.
  EXPECT_EQ(json::read<EvalSuiteRunRecord>(line), done);

  // A case result without judge data or error has six keys.
  nlohmann::json case_value = json::to_value(done.scenario_report->case_results[0]);
  // The six are case_id, session_id, status, turn_results, min_score and score. The three judge
  // members and `error` are empty optionals and add no key.
  EXPECT_EQ(case_value.size(), 6u);
  EXPECT_EQ(json::compact(benchmark_report_to_value(*done.report)),
            R"({"case_results":[{"case_id":"c1","min_score":0.7,"score":{"denied_tool_calls":0,)"
            R"("failed_tool_calls":0,"forbidden_tool_calls":0,"issues":[],)"
            R"("missing_expected_tools":[],"missing_required_readbacks":[],"readback_count":1,)"
            R"("score":1.0,"total_tool_calls":2},"session_id":"s1","status":"pass"}],)"
            R"("failed_count":0,"passed":true,"passed_count":1,"suite_id":"smoke"})");

  // An unknown status fails as soon as it is read, at column 44 where the string "done" ends, so
  // the keys missing after it are not reported. In the second input `completed_at_ms` is absent as
  // well, but it is defaulted, so `case_count` is the first key to fail.
  expect_read_failures<EvalSuiteRunRecord>({
      {R"({"run_id":"e","suite_id":"s","status":"done","started_at_ms":1})",
       "unknown variant `done`, expected one of `running`, `completed`, `error` at line 1 "
       "column 44",
       "status"},
      {R"({"run_id":"e","suite_id":"s","status":"error","started_at_ms":1,"passed":true,)"
       R"("passed_count":0,"failed_count":0})",
       "missing field `case_count` at line 1 column 112", ""},
  });
}

// Unlike an eval run, a loop run shows its empty members as null instead of leaving them out, so
// the answer has the same nine keys before and after the run finishes. The status is not set at
// first and comes out as `running`.
TEST(LoopRunTest, RunningRunShowsNulls) {
  LoopRunRecord run{.id = "lr1",
                    .trigger_id = "t1",
                    .trigger_label = "Morning brief",
                    .session_id = "s1",
                    .started_ms = 5};
  EXPECT_EQ(
      json::compact(loop_run_to_value(run)),
      R"({"finished_ms":null,"id":"lr1","missing_record":null,"result_summary":null,"session_id":"s1",)"
      R"("started_ms":5,"status":"running","trigger_id":"t1","trigger_label":"Morning brief"})");
  run.finished_ms = 9;
  run.status = LoopRunStatus::kFailed;
  run.result_summary = "planner unavailable";
  EXPECT_EQ(
      json::compact(loop_run_to_value(run)),
      R"({"finished_ms":9,"id":"lr1","missing_record":null,"result_summary":"planner unavailable",)"
      R"("session_id":"s1","started_ms":5,"status":"failed","trigger_id":"t1",)"
      R"("trigger_label":"Morning brief"})");
}

// The list starts as a null JSON value and becomes an array with the first rule appended. A rule
// without a pattern keeps its `args_pattern` key with null, so both entries have the same two
// keys.
TEST(ToolAllowRuleValueTest, PatternNullWhenAnyArgumentsMatch) {
  nlohmann::json list;
  settings::tool_allow_rule_to_value_list(list, {"quote", nullptr});
  settings::tool_allow_rule_to_value_list(list, {"scan", {{"symbol", "A"}}});
  EXPECT_EQ(json::compact(list), R"([{"args_pattern":null,"tool_name":"quote"},)"
                                 R"({"args_pattern":{"symbol":"A"},"tool_name":"scan"}])");
}

}  // namespace
}  // namespace korvend::records
