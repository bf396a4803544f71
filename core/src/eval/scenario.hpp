// Scenario suites: which suite a run request names, the check a suite must
// pass before it runs, and the pure steps of scoring one scripted turn and
// one case — the tools a turn was refused, its final text, the part of the
// session's trajectory the turn added, the statuses and the judge's input.
//
// Plain values; the functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/json_record.hpp"
#include "core/src/chat/budget.hpp"
#include "core/src/chat/events.hpp"
#include "core/src/eval/judge.hpp"
#include "core/src/eval/trajectory.hpp"
#include "core/src/records/eval_run.hpp"
#include "core/src/records/scenario.hpp"

namespace korvend::eval {

// The body of a scenario run request; every key may be absent.
struct RunScenarioSuiteRequest {
  std::optional<std::string> plugin_id{};
  std::optional<std::string> suite_id{};
  std::optional<records::ScenarioSuite> suite{};
};
constexpr auto json_record(json::Tag<RunScenarioSuiteRequest>) {
  using R = RunScenarioSuiteRequest;
  return json::record<R>("RunScenarioSuiteRequest", json::defaulted("plugin_id", &R::plugin_id),
                         json::defaulted("suite_id", &R::suite_id),
                         json::defaulted("suite", &R::suite));
}

// Where the suite of a run comes from.
struct PluginSuiteSource {
  std::string plugin_id;
  std::string suite_id;
};
struct InlineSuiteSource {
  records::ScenarioSuite suite;
};
struct RegressionSuiteSource {};
using ScenarioSuiteSource =
    std::variant<PluginSuiteSource, InlineSuiteSource, RegressionSuiteSource>;

inline constexpr char kScenarioSourceError[] =
    "Either (plugin_id and suite_id), suite, or suite_id=\"regression\" must be provided, but not "
    "both";

// A plugin's suite (plugin_id and suite_id, no suite), an inline suite
// (suite alone) or the regression suite (suite_id exactly "regression"
// alone); any other combination is none.
std::optional<ScenarioSuiteSource> choose_scenario_source(RunScenarioSuiteRequest request);

// A plugin suite path may be used when it does not begin with "/" and holds
// no ".." anywhere (also inside a file name).
bool plugin_suite_path_allowed(std::string_view path);

// None for a suite that may run; else "cases list cannot be empty" or
// "case '<id>' must have at least 1 turn" for the first case without turns.
std::optional<std::string> validate_scenario_suite(const std::vector<records::ScenarioCase>& cases);

// What a scenario turn's budget is: 120 s, $2.00, 24000 tokens, 2 planner
// attempts.
chat::RunBudget scenario_turn_budget();

// The tools a turn was refused: the tool of each `tool_pending` event and
// the trimmed name after "planned tool is denied by policy: " in each
// `trace` event, in event order, repeats kept.
std::vector<std::string> turn_denied_tools(const std::vector<chat::ChatEvent>& events);

// The content of the turn's last `text` event the model wrote: the agentic
// loop's opening line ("Received. Starting agentic loop.", the turn's first
// `text` event) is not one. None when the model wrote no text.
std::optional<std::string> turn_final_text(const std::vector<chat::ChatEvent>& events);

// The transitions and tool calls `after` holds beyond the counts of
// `before` (none of a list that shrank), then one policy-deny entry per
// denied tool stamped `end_ms`.
SessionTrajectory turn_trajectory_delta(const SessionTrajectory& before, SessionTrajectory after,
                                        const std::vector<std::string>& denied_tools,
                                        std::int64_t end_ms);

// Why a turn did not run to its end: none when its events close
// `completed` (or hold no `done`); else the text of its last `error` event,
// or "turn ended <status>" when it told none (the kill switch's refusal is
// published, not returned: the caller names it). Such a turn is never
// scored: it is in error.
std::optional<std::string> unfinished_turn_reason(const std::vector<chat::ChatEvent>& events);

// A scored turn passes when its score reaches the threshold and it lists no
// issue.
records::ScenarioStatus scored_turn_status(const records::TrajectoryScore& score, double threshold);

// "error" when the case has an error or a turn is in error; "pass" when
// every turn passed and the case score reaches `min_score` with no issue;
// "fail" otherwise.
records::ScenarioStatus scenario_case_status(bool case_error,
                                             const std::vector<records::ScenarioTurnResult>& turns,
                                             const records::TrajectoryScore& case_score,
                                             double min_score);

// The one-item rubric (GoalAchievement, weight 1.0) of an answer rubric.
std::vector<RubricItem> scenario_judge_rubric(const std::string& answer_rubric);

// "Session {id} — {n} tool calls, score {:.2}, issues: {issues or none}\n\n"
// then "# Conversation History:\n" and "Turn {i}:\nFinal Text: {text or
// (none)}\n" for each turn.
std::string scenario_judge_text(const std::string& session_id,
                                const records::TrajectoryScore& case_score,
                                const std::vector<records::ScenarioTurnResult>& turns);

// The score and reasoning of the verdict's first GoalAchievement entry.
struct GoalVerdict {
  double score = 0.0;
  std::string reasoning;
};
std::optional<GoalVerdict> goal_achievement_verdict(const JudgeResult& result);

}  // namespace korvend::eval
