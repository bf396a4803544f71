/*
 * Makes the decisions of a scenario suite run: where the suite comes from, whether its cases can
 * run, and what status a turn and a case get. A turn's events yield its denied tools, which
 * turn_trajectory_delta adds to the calls made during that turn; scores become turn statuses, and
 * those together with the case score settle the case. For the judge, one pair of functions words
 * the rubric and the conversation, and goal_achievement_verdict picks the answer out of the
 * result. The functions share no state.
 */
#include "core/src/eval/scenario.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/src/text.hpp"
#include "core/src/chat/agentic_loop.hpp"
#include "core/src/chat/turn.hpp"

namespace korvend::eval {

using records::ScenarioStatus;
using records::ScenarioTurnResult;
using records::TrajectoryScore;

namespace {

// Whatever follows this prefix is taken as the tool's name, so it has to match the trace's wording
// exactly, including the final space.
constexpr std::string_view kPolicyDeniedTrace = "planned tool is denied by policy: ";

// The elements of `after` past the first `known`, none when it shrank.
template <class T>
std::vector<T> tail_beyond(std::vector<T> after, std::size_t known) {
  // Also keeps the erase below within range. With 5 elements and 3 known, the last 2 remain.
  if (after.size() <= known) return {};
  after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(known));
  return after;
}

}  // namespace

// Exactly one source must be named: a plugin with a suite id, an inline suite alone, or the id
// "regression" alone. Mixed or incomplete requests give nullopt rather than a preferred source.
std::optional<ScenarioSuiteSource> choose_scenario_source(RunScenarioSuiteRequest request) {
  if (request.plugin_id) {
    if (!request.suite_id || request.suite) return std::nullopt;
    return PluginSuiteSource{std::move(*request.plugin_id), std::move(*request.suite_id)};
  }
  if (request.suite) {
    if (request.suite_id) return std::nullopt;
    return InlineSuiteSource{std::move(*request.suite)};
  }
  // An absent suite_id compares unequal, so an empty request ends in nullopt as well.
  if (request.suite_id == "regression") return RegressionSuiteSource{};
  return std::nullopt;
}

// Looks at the text only and refuses ".." anywhere, so "a..b.json" is turned down along with
// "../a.json".
bool plugin_suite_path_allowed(std::string_view path) {
  return !path.starts_with('/') && path.find("..") == std::string_view::npos;
}

// Returns the first problem found; nullopt means the cases are accepted.
std::optional<std::string> validate_scenario_suite(
    const std::vector<records::ScenarioCase>& cases) {
  if (cases.empty()) return "cases list cannot be empty";
  for (const records::ScenarioCase& c : cases) {
    if (c.turns.empty()) return fmt::format("case '{}' must have at least 1 turn", c.case_id);
  }
  return std::nullopt;
}

chat::RunBudget scenario_turn_budget() {
  return chat::RunBudget{
      .max_wall_secs = 120, .max_cost_usd = 2.0, .max_tokens = 24000, .max_planner_attempts = 2};
}

std::vector<std::string> turn_denied_tools(const std::vector<chat::ChatEvent>& events) {
  std::vector<std::string> denied;
  for (const chat::ChatEvent& event : events) {
    // A call reported as pending counts as denied, just like one refused by policy. Names are kept
    // in event order, repeats included.
    if (const auto* pending = std::get_if<chat::event_kind::ToolPending>(&event)) {
      denied.push_back(pending->tool_name);
    } else if (const auto* trace = std::get_if<chat::event_kind::Trace>(&event)) {
      std::string_view text = trace->content;
      if (text.starts_with(kPolicyDeniedTrace)) {
        denied.emplace_back(text::trim(text.substr(kPolicyDeniedTrace.size())));
      }
    }
  }
  return denied;
}

std::optional<std::string> turn_final_text(const std::vector<chat::ChatEvent>& events) {
  // The agentic loop's first text event is its own opening line, not the
  // model's.
  const chat::ChatEvent* opening = nullptr;
  // Only the first text event can be the opening line, so the search stops there whether it
  // matches or not.
  for (const chat::ChatEvent& event : events) {
    if (const auto* text = std::get_if<chat::event_kind::Text>(&event)) {
      if (text->content == chat::kAgenticLoopStartText) opening = &event;
      break;
    }
  }
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const auto* text = std::get_if<chat::event_kind::Text>(&*it);
    // Compares addresses, not contents: a later event with the same words as the opening line
    // still counts as the final text.
    if (text != nullptr && &*it != opening) return text->content;
  }
  return std::nullopt;
}

std::optional<std::string> unfinished_turn_reason(const std::vector<chat::ChatEvent>& events) {
  chat::DoneStatus closed = chat::closing_status(events);
  if (closed == chat::DoneStatus::kCompleted) return std::nullopt;
  // The last error in the turn gives the reason; the closing status is named only when there was
  // no error event.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (const auto* error = std::get_if<chat::event_kind::ErrorMessage>(&*it)) {
      return error->content;
    }
  }
  return fmt::format("turn ended {}", chat::done_status_name(closed));
}

// Only the sizes of `before` are used, so the result is right only if the session's lists grow at
// the end and earlier entries stay where they were.
SessionTrajectory turn_trajectory_delta(const SessionTrajectory& before, SessionTrajectory after,
                                        const std::vector<std::string>& denied_tools,
                                        std::int64_t end_ms) {
  SessionTrajectory delta;
  delta.session_id = std::move(after.session_id);
  delta.transitions = tail_beyond(std::move(after.transitions), before.transitions.size());
  delta.tool_calls = tail_beyond(std::move(after.tool_calls), before.tool_calls.size());
  // Denied tools are turned into calls here so that scoring the delta sees them after the turn's
  // recorded calls.
  for (TrajectoryToolCall& call : policy_deny_trajectory_calls(end_ms, denied_tools)) {
    delta.tool_calls.push_back(std::move(call));
  }
  return delta;
}

ScenarioStatus scored_turn_status(const TrajectoryScore& score, double threshold) {
  // A single issue fails the turn whatever its score; a score equal to the threshold passes.
  return score.score.value >= threshold && score.issues.empty() ? ScenarioStatus::kPass
                                                                : ScenarioStatus::kFail;
}

ScenarioStatus scenario_case_status(bool case_error, const std::vector<ScenarioTurnResult>& turns,
                                    const TrajectoryScore& case_score, double min_score) {
  bool all_passed = true;
  for (const ScenarioTurnResult& turn : turns) {
    // An error outranks a failure, so the loop does not stop at a failed turn: a later one may
    // still be an error.
    if (turn.status == ScenarioStatus::kError) return ScenarioStatus::kError;
    all_passed = all_passed && turn.status == ScenarioStatus::kPass;
  }
  if (case_error) return ScenarioStatus::kError;
  // Passing turns are not enough: the case's own score must reach the minimum, and it must have no
  // issues.
  if (all_passed && case_score.score.value >= min_score && case_score.issues.empty()) {
    return ScenarioStatus::kPass;
  }
  return ScenarioStatus::kFail;
}

// With one item of weight 1.0 the composite is simply the goal score divided by 5, so a 4 gives
// 0.8.
std::vector<RubricItem> scenario_judge_rubric(const std::string& answer_rubric) {
  return {RubricItem{
      .levels = {"1: Completely failed the rubric", "2: Major gaps",
                 "3: Addressed but with notable omissions", "4: Mostly achieved",
                 "5: Fully achieved the rubric", fmt::format("Rubric detail: {}", answer_rubric)},
      .weight = 1.0,
      .dimension = JudgeDimension::kGoalAchievement}};
}

std::string scenario_judge_text(const std::string& session_id, const TrajectoryScore& case_score,
                                const std::vector<ScenarioTurnResult>& turns) {
  std::string issues;
  for (const std::string& issue : case_score.issues) {
    if (!issues.empty()) issues += "; ";
    issues += issue;
  }
  // Tests the list rather than the joined text, so "none" appears only when there really are no
  // issues. Two issues "a" and "b" read "a; b".
  if (case_score.issues.empty()) issues = "none";
  std::string text =
      fmt::format("Session {} \u2014 {} tool calls, score {:.2f}, issues: {}\n\n", session_id,
                  case_score.total_tool_calls, case_score.score.value, issues);
  text += "# Conversation History:\n";
  for (std::size_t i = 0; i < turns.size(); ++i) {
    // Turns are numbered from 1, and one without a final text keeps its place as "(none)".
    text += fmt::format("Turn {}:\nFinal Text: {}\n", i + 1,
                        turns[i].final_text ? *turns[i].final_text : std::string("(none)"));
  }
  return text;
}

// Takes the first goal entry, the same one judge_composite counts, so score and composite agree
// when the model repeats a dimension.
std::optional<GoalVerdict> goal_achievement_verdict(const JudgeResult& result) {
  for (const JudgeDimensionScore& entry : result.dimensions) {
    if (entry.dimension == JudgeDimension::kGoalAchievement) {
      return GoalVerdict{entry.score, entry.reasoning};
    }
  }
  return std::nullopt;
}

}  // namespace korvend::eval
