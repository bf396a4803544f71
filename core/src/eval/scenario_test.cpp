/*
 * Checks the pure steps of a scenario run on values built by hand: choosing and validating a
 * suite, reading a turn's events, cutting out and scoring the part of the trajectory it added,
 * settling statuses, and building the judge's input and reading its verdict. It also checks how a
 * recorded session becomes a regression case and enters its suite. Several tests walk a table of
 * inputs and expected results, and some stream a row's name into the failure message. The tests
 * share no mutable state, so their order does not matter.
 */
#include "core/src/eval/scenario.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/src/chat/agentic_loop.hpp"
#include "core/src/eval/regression.hpp"

namespace korvend::eval {
namespace {

using records::ScenarioCase;
using records::ScenarioStatus;
using records::ScenarioTurn;
using records::ScenarioTurnResult;
using records::TrajectoryScore;

// Builds a case whose turns are alike, so that tests can tell cases apart by id and by number of
// turns. Zero turns is allowed here, since that is how the validator's refusal is provoked.
ScenarioCase scenario_case(std::string id, std::size_t turns) {
  ScenarioCase c;
  c.case_id = std::move(id);
  for (std::size_t i = 0; i < turns; ++i) c.turns.push_back(ScenarioTurn{"p", {}, {}});
  return c;
}

// Two cases without turns stand in one list, c2 and c3, so the expected message proves that the
// check stops at the first of them in list order.
TEST(ValidateScenarioSuiteTest, EmptyListAndFirstCaseWithoutTurns) {
  const struct {
    std::vector<ScenarioCase> cases;
    std::optional<std::string> error;
  } cases[] = {
      {{}, "cases list cannot be empty"},
      {{scenario_case("c1", 1), scenario_case("c2", 0), scenario_case("c3", 0)},
       "case 'c2' must have at least 1 turn"},
      // Duplicate ids and empty prompts are not checked.
      {{scenario_case("c", 2), scenario_case("c", 1)}, std::nullopt},
  };
  // Comparing the optionals checks both things at once: whether there is an error and, if so, its
  // exact wording.
  for (const auto& c : cases) EXPECT_EQ(validate_scenario_suite(c.cases), c.error);
}

// The expected numbers are positions in the ScenarioSuiteSource variant: 0 plugin, 1 inline, 2
// regression. Reordering its alternatives would change them without changing the choice itself.
TEST(ChooseScenarioSourceTest, OnlyTheThreeAllowedCombinations) {
  records::ScenarioSuite inline_suite{.suite_id = "in", .description = {}, .cases = {}};
  const struct {
    std::string name;
    RunScenarioSuiteRequest request;
    int source;  // variant index, -1 for refused
  } cases[] = {
      {"plugin and suite id", {"p", "s", {}}, 0},
      {"inline suite", {{}, {}, inline_suite}, 1},
      {"regression", {{}, "regression", {}}, 2},
      {"plugin without suite id", {"p", {}, {}}, -1},
      {"plugin with suite", {"p", "s", inline_suite}, -1},
      {"plugin with suite only", {"p", {}, inline_suite}, -1},
      {"suite with suite id", {{}, "x", inline_suite}, -1},
      {"other suite id", {{}, "x", {}}, -1},
      {"letter case differs", {{}, "Regression", {}}, -1},
      {"nothing", {}, -1},
  };
  for (const auto& c : cases) {
    std::optional<ScenarioSuiteSource> source = choose_scenario_source(c.request);
    // An empty optional is mapped to -1, which no variant index can equal, so refused and accepted
    // rows share one comparison.
    EXPECT_EQ(source ? static_cast<int>(source->index()) : -1, c.source) << c.name;
  }
  // The index alone would not notice the two ids being swapped, as both are strings; distinct
  // values show that each lands in its own field.
  auto plugin = choose_scenario_source({"p", "s", {}});
  ASSERT_TRUE(plugin);
  EXPECT_EQ(std::get<PluginSuiteSource>(*plugin).plugin_id, "p");
  EXPECT_EQ(std::get<PluginSuiteSource>(*plugin).suite_id, "s");
}

// The rule looks at the text and not at path components, which is why x..json is refused although
// it climbs nowhere. An empty path passes because it breaks neither condition.
TEST(PluginSuitePathTest, AbsoluteAndDoubleDotPathsAreRefused) {
  const struct {
    std::string path;
    bool allowed;
  } cases[] = {{"suites/a.json", true}, {"a.json", true},   {"", true},
               {"../x.json", false},    {"x..json", false}, {"a/../b.json", false},
               {"/etc/x.json", false},  {"./a.json", true}};
  for (const auto& c : cases) EXPECT_EQ(plugin_suite_path_allowed(c.path), c.allowed) << c.path;
}

// The pending call sits between two denial traces for the same tool, so the result shows both
// event order and the kept repeat. The first trace has an extra space and a line break around the
// name to exercise trimming, and the "was denied" trace differs from the prefix by one word and
// must add nothing.
TEST(TurnEventsTest, DeniedToolsAndFinalText) {
  std::vector<chat::ChatEvent> events = {
      chat::new_text_event("first"),
      chat::new_plain_trace_event("planned tool is denied by policy:  memory_search \n"),
      chat::event_kind::ToolPending{.content = "wait",
                                    .tool_call_id = "c1",
                                    .connector_id = "host",
                                    .tool_name = "place_order",
                                    .args = {},
                                    .provenance = {}},
      chat::new_plain_trace_event("planned tool is denied by policy: memory_search"),
      chat::new_plain_trace_event("planned tool was denied by policy: other"),
      chat::new_text_event("last"),
      chat::new_status_event(chat::DoneStatus::kCompleted),
  };
  EXPECT_EQ(turn_denied_tools(events),
            (std::vector<std::string>{"memory_search", "place_order", "memory_search"}));
  // The first text event here is not the loop's opening line, and the status event follows the
  // last text, so "last" is found by event kind and not by being the final event.
  EXPECT_EQ(turn_final_text(events), "last");
  EXPECT_EQ(turn_final_text({chat::new_plain_trace_event("t")}), std::nullopt);
}

// The agentic loop's opening line is not the model's text: a turn whose
// model wrote none (its one call denied) has no final text.
TEST(TurnFinalTextTest, TheLoopsOpeningLineIsNoFinalText) {
  // Taken from the constant the loop's header declares rather than typed again, so a change of
  // wording there reaches this test too.
  const chat::ChatEvent opening = chat::new_text_event(chat::kAgenticLoopStartText);
  const chat::ChatEvent done = chat::new_status_event(chat::DoneStatus::kCompleted);
  // The last row holds the opening words twice. Position matters as well as wording: the first
  // text event is set aside, while the second, with equal words, counts as written by the model.
  const struct {
    const char* what;
    std::vector<chat::ChatEvent> events;
    std::optional<std::string> final_text;
  } cases[] = {
      {"the opening line alone",
       {opening, chat::new_plain_trace_event("planned tool is denied by policy: x"), done},
       std::nullopt},
      {"the model's text after it", {opening, chat::new_text_event("answer"), done}, "answer"},
      {"the model writing the same words",
       {opening, chat::new_text_event(chat::kAgenticLoopStartText), done},
       chat::kAgenticLoopStartText},
  };
  for (const auto& c : cases) EXPECT_EQ(turn_final_text(c.events), c.final_text) << c.what;
}

// A turn that did not close `completed` is not scored: its reason is its
// last `error`, or the status it closed with.
TEST(UnfinishedTurnTest, OnlyACompletedTurnRanToItsEnd) {
  using chat::DoneStatus;
  // A reason of none means the turn may be scored. In the row with two errors a text event stands
  // between them, so "last" shows that the later error wins over both the earlier error and the
  // text.
  const struct {
    const char* what;
    std::vector<chat::ChatEvent> events;
    std::optional<std::string> reason;
  } cases[] = {
      {"completed",
       {chat::new_text_event("a"), chat::new_status_event(DoneStatus::kCompleted)},
       std::nullopt},
      {"no done at all", {chat::new_text_event("a")}, std::nullopt},
      {"aborted without an error told",
       {chat::new_status_event(DoneStatus::kAborted)},
       "turn ended aborted"},
      {"error with its errors",
       {chat::new_error_event("first"), chat::new_text_event("a"), chat::new_error_event("last"),
        chat::new_status_event(DoneStatus::kError)},
       "last"},
      {"waiting for an approval",
       {chat::new_status_event(DoneStatus::kPending)},
       "turn ended pending"},
      // An error told before a completed close is the run's own affair.
      {"completed after an error",
       {chat::new_error_event("e"), chat::new_status_event(DoneStatus::kCompleted)},
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unfinished_turn_reason(c.events), c.reason) << c.what;
}

// The counts of the earlier trajectory decide what is cut: with one transition and one call
// before, and two of each after, the entries at index 1 remain. The refusals x and y then follow
// the remaining call, giving three calls in all.
TEST(TurnTrajectoryDeltaTest, KeepsWhatTheTurnAddedAndItsRefusals) {
  // Deny reason and timestamp are left at their defaults, as an allowed call needs neither here.
  auto call = [](std::string tool) {
    return TrajectoryToolCall{.connector_id = "memory",
                              .tool_name = std::move(tool),
                              .source = "chat",
                              .decision = "allow",
                              .result_status = "ok"};
  };
  auto transition = [](std::string phase) {
    return records::PlanTransition{1, "s", std::move(phase), "ok", ""};
  };
  SessionTrajectory before{"s", {transition("a")}, {call("old")}};
  SessionTrajectory after{"s", {transition("a"), transition("b")}, {call("old"), call("new")}};
  SessionTrajectory delta = turn_trajectory_delta(before, after, {"x", "y"}, 42);
  EXPECT_EQ(delta.session_id, "s");
  ASSERT_EQ(delta.transitions.size(), 1u);
  EXPECT_EQ(delta.transitions[0].phase, "b");
  ASSERT_EQ(delta.tool_calls.size(), 3u);
  EXPECT_EQ(delta.tool_calls[0].tool_name, "new");
  // The first refusal is compared as a whole value, so the policy connector, the deny decision,
  // the reason and the stamp of 42 are all fixed; for the second, the name is enough to show the
  // order.
  EXPECT_EQ(delta.tool_calls[1], (TrajectoryToolCall{.connector_id = "policy",
                                                     .tool_name = "x",
                                                     .source = "policy",
                                                     .decision = "deny",
                                                     .result_status = "denied",
                                                     .deny_reason = kPolicyDenyReason,
                                                     .timestamp_ms = 42}));
  EXPECT_EQ(delta.tool_calls[2].tool_name, "y");

  // A journal that shrank between the loads gives nothing of its own.
  SessionTrajectory shrunk = turn_trajectory_delta(after, before, {}, 1);
  // The arguments are swapped for this call: two entries are counted before and one is found
  // after, so there is nothing past the old count to keep.
  EXPECT_TRUE(shrunk.transitions.empty());
  EXPECT_TRUE(shrunk.tool_calls.empty());

  // One refusal scores as a denied call: 0.65 with an issue, which fails.
  TrajectoryScore score = score_trajectory(turn_trajectory_delta(before, before, {"x"}, 1), {});
  // Both trajectories are the same, so the refusal of x is the single call left to score: 1.0 less
  // the denied weight of 0.35 gives 0.65.
  EXPECT_DOUBLE_EQ(score.score.value, 0.65);
  // The threshold of 0.5 lies below 0.65 on purpose, so the failure can come from the listed issue
  // alone.
  EXPECT_EQ(scored_turn_status(score, 0.5), ScenarioStatus::kFail);
}

// The three scores separate the two conditions for passing: one meets both, one reaches 0.7 but
// lists an issue, and one lists none but stays below 0.7.
TEST(ScenarioStatusTest, TurnAndCaseStatuses) {
  TrajectoryScore clean{.score = 1.0};
  TrajectoryScore missing{.score = 0.8, .issues = {"missing expected tool: t"}};
  TrajectoryScore low{.score = 0.6};
  EXPECT_EQ(scored_turn_status(clean, 0.7), ScenarioStatus::kPass);
  // A score equal to the threshold passes, so the bound is inclusive.
  EXPECT_EQ(scored_turn_status(clean, 1.0), ScenarioStatus::kPass);
  EXPECT_EQ(scored_turn_status(missing, 0.7), ScenarioStatus::kFail);
  EXPECT_EQ(scored_turn_status(low, 0.7), ScenarioStatus::kFail);

  // The status is the one field set, which is what the case status is worked out from; the turns'
  // own scores play no part in these rows.
  auto turn = [](ScenarioStatus status) { return ScenarioTurnResult{.status = status}; };
  const struct {
    std::string name;
    bool case_error;
    std::vector<ScenarioTurnResult> turns;
    TrajectoryScore score;
    ScenarioStatus status;
  } cases[] = {
      {"all pass", false, {turn(ScenarioStatus::kPass)}, clean, ScenarioStatus::kPass},
      {"case issue", false, {turn(ScenarioStatus::kPass)}, missing, ScenarioStatus::kFail},
      {"case below minimum", false, {turn(ScenarioStatus::kPass)}, low, ScenarioStatus::kFail},
      {"a turn failed",
       false,
       {turn(ScenarioStatus::kPass), turn(ScenarioStatus::kFail)},
       clean,
       ScenarioStatus::kFail},
      {"a turn in error",
       false,
       {turn(ScenarioStatus::kError), turn(ScenarioStatus::kPass)},
       clean,
       ScenarioStatus::kError},
      {"case error", true, {turn(ScenarioStatus::kSkipped)}, clean, ScenarioStatus::kError},
  };
  // The minimum score is 0.7 throughout. The error rows carry a clean case score, showing that an
  // error outranks a score that would otherwise pass, even when another turn passed.
  for (const auto& c : cases) {
    EXPECT_EQ(scenario_case_status(c.case_error, c.turns, c.score, 0.7), c.status) << c.name;
  }
}

TEST(ScenarioJudgeTest, RubricTextAndVerdict) {
  std::vector<RubricItem> rubric = scenario_judge_rubric("answer well");
  ASSERT_EQ(rubric.size(), 1u);
  EXPECT_EQ(rubric[0].dimension, JudgeDimension::kGoalAchievement);
  EXPECT_EQ(rubric[0].weight, 1.0);
  // The sixth level is not a grade: the caller's rubric text is appended after the graded levels,
  // so the judge receives it within the same item.
  EXPECT_EQ(rubric[0].levels.size(), 6u);
  EXPECT_EQ(rubric[0].levels[0], "1: Completely failed the rubric");
  EXPECT_EQ(rubric[0].levels[5], "Rubric detail: answer well");

  // The second turn has no final text and must still appear, as "(none)", so that turn numbers
  // stay in step with the list. Issues are joined with a semicolon and a space.
  TrajectoryScore score{.score = 0.65, .total_tool_calls = 3, .issues = {"a", "b"}};
  std::vector<ScenarioTurnResult> turns = {ScenarioTurnResult{.final_text = "done"},
                                           ScenarioTurnResult{}};
  EXPECT_EQ(scenario_judge_text("eval_scn_1", score, turns),
            "Session eval_scn_1 \u2014 3 tool calls, score 0.65, issues: a; b\n\n"
            "# Conversation History:\nTurn 1:\nFinal Text: done\nTurn 2:\nFinal Text: (none)\n");
  // With no turns the history heading still ends the text, and a whole score is printed with two
  // decimals.
  EXPECT_EQ(scenario_judge_text("s", TrajectoryScore{.score = 1.0}, {}),
            "Session s \u2014 0 tool calls, score 1.00, issues: none\n\n# Conversation History:\n");

  // An entry of another dimension comes first and a second goal entry comes last, so taking simply
  // the first or the last entry would give 2.0 or 1.0 instead of 4.0.
  JudgeResult verdict{.dimensions = {{JudgeDimension::kPolicyAdherence, 2.0, "p"},
                                     {JudgeDimension::kGoalAchievement, 4.0, "r"},
                                     {JudgeDimension::kGoalAchievement, 1.0, "later"}}};
  std::optional<GoalVerdict> goal = goal_achievement_verdict(verdict);
  ASSERT_TRUE(goal);
  EXPECT_EQ(goal->score, 4.0);
  EXPECT_EQ(goal->reasoning, "r");
  EXPECT_FALSE(goal_achievement_verdict(JudgeResult{}));
}

TEST(RegressionCaseTest, TurnsExpectedToolsAndDefaults) {
  auto call = [](std::string tool, std::string decision, std::string result) {
    return TrajectoryToolCall{.connector_id = "c",
                              .tool_name = std::move(tool),
                              .source = "chat",
                              .decision = std::move(decision),
                              .result_status = std::move(result)};
  };
  // Tool b is first denied, then fails, and succeeds only in the last call. Expected tools are
  // listed by first success without repeats, so a and c come before b, and the second success of a
  // adds nothing.
  SessionTrajectory trajectory{
      "s",
      {},
      {call("b", "deny", "denied"), call("a", "allow", "ok"), call("b", "allow", "error"),
       call("c", "allow", "ok"), call("a", "allow", "ok"), call("b", "allow", "ok")}};
  PromoteRegressionRequest request{.session_id = "s"};
  ScenarioCase promoted = regression_case(request, {"\"hi\"", "two"}, trajectory);
  EXPECT_EQ(promoted.case_id, "regr_s");
  ASSERT_EQ(promoted.turns.size(), 2u);
  // The prompt keeps its quotation marks: the text is carried over as given, not parsed as JSON.
  EXPECT_EQ(promoted.turns[0], (ScenarioTurn{"\"hi\"", std::nullopt, std::nullopt}));
  EXPECT_EQ(promoted.expectations.expected_tools, (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_TRUE(promoted.expectations.forbidden_tool_prefixes.empty());
  EXPECT_EQ(promoted.min_score, 0.7);
  EXPECT_EQ(promoted.answer_rubric, std::nullopt);
  EXPECT_EQ(promoted.timeout_secs, 120u);

  request = {.session_id = "s",
             .case_id = "mine",
             .min_score = 0.9,
             .answer_rubric = "r",
             .forbidden_tool_prefixes = {"x_"}};
  // A session without calls gives a case that expects no tools, while the values set in the
  // request replace the defaults checked above.
  promoted = regression_case(request, {"p"}, SessionTrajectory{"s", {}, {}});
  EXPECT_EQ(promoted.case_id, "mine");
  EXPECT_TRUE(promoted.expectations.expected_tools.empty());
  EXPECT_EQ(promoted.expectations.forbidden_tool_prefixes, (std::vector<std::string>{"x_"}));
  EXPECT_EQ(promoted.min_score, 0.9);
  EXPECT_EQ(promoted.answer_rubric, "r");

  // Letter case is ignored but the whole word must match, so both a longer and a shorter word are
  // refused.
  for (std::string role : {"user", "User", "USER"}) EXPECT_TRUE(is_user_role(role)) << role;
  for (std::string role : {"assistant", "users", "use", ""}) EXPECT_FALSE(is_user_role(role));
}

TEST(RegressionCaseTest, APromotedCaseReplacesItsNamesakeAtTheEnd) {
  records::ScenarioSuite suite = default_regression_suite();
  EXPECT_EQ(suite.suite_id, "regression");
  EXPECT_EQ(suite.description, "从真实 session 提升的回归 case");
  EXPECT_TRUE(suite.cases.empty());
  put_regression_case(suite, scenario_case("a", 1));
  put_regression_case(suite, scenario_case("b", 1));
  // Same id as the first case but two turns instead of one, so the turn count below tells the
  // replacement from the case it displaced. The order a, b becomes b, a.
  put_regression_case(suite, scenario_case("a", 2));
  ASSERT_EQ(suite.cases.size(), 2u);
  EXPECT_EQ(suite.cases[0].case_id, "b");
  EXPECT_EQ(suite.cases[1].case_id, "a");
  EXPECT_EQ(suite.cases[1].turns.size(), 2u);
}

}  // namespace
}  // namespace korvend::eval
