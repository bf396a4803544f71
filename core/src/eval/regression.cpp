/*
 * Turns a recorded session into a scenario case and places it in a suite. regression_case combines
 * the promote request, the user's prompts and the tools that successful_tools finds in the
 * trajectory, and put_regression_case then stores the result under its id. Nothing here loads or
 * saves the suite; the caller passes it in and keeps the changed one.
 */
#include "core/src/eval/regression.hpp"

#include <algorithm>
#include <utility>

namespace korvend::eval {

records::ScenarioSuite default_regression_suite() {
  return records::ScenarioSuite{
      .suite_id = "regression", .description = "从真实 session 提升的回归 case", .cases = {}};
}

bool is_user_role(std::string_view role) {
  constexpr std::string_view kUser = "user";
  // Ranges of different length compare unequal. Only the role's letters are lowered, as kUser is
  // lower case already.
  return std::ranges::equal(role, kUser, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

std::vector<std::string> successful_tools(const SessionTrajectory& trajectory) {
  std::vector<std::string> tools;
  for (const TrajectoryToolCall& call : trajectory.tool_calls) {
    if (call.decision != "allow" || call.result_status != "ok") continue;
    if (std::ranges::find(tools, call.tool_name) == tools.end()) tools.push_back(call.tool_name);
  }
  return tools;
}

records::ScenarioCase regression_case(const PromoteRegressionRequest& request,
                                      std::vector<std::string> user_prompts,
                                      const SessionTrajectory& trajectory) {
  records::ScenarioCase promoted;
  // The default id depends only on the session, "s1" giving "regr_s1", so promoting a session
  // again replaces its earlier case.
  promoted.case_id = request.case_id ? *request.case_id : "regr_" + request.session_id;
  for (std::string& prompt : user_prompts) {
    promoted.turns.push_back(records::ScenarioTurn{std::move(prompt), std::nullopt, std::nullopt});
  }
  promoted.expectations.expected_tools = successful_tools(trajectory);
  promoted.expectations.forbidden_tool_prefixes = request.forbidden_tool_prefixes;
  promoted.min_score = request.min_score.value_or(0.7);
  promoted.answer_rubric = request.answer_rubric;
  promoted.timeout_secs = 120;
  return promoted;
}

void put_regression_case(records::ScenarioSuite& suite, records::ScenarioCase scenario_case) {
  // Erasing must come before the append, or the new case would be removed with the old ones. A
  // replaced case therefore moves to the end.
  std::erase_if(suite.cases, [&scenario_case](const records::ScenarioCase& existing) {
    return existing.case_id == scenario_case.case_id;
  });
  suite.cases.push_back(std::move(scenario_case));
}

}  // namespace korvend::eval
