// The regression suite grown from real sessions: the suite that stands in
// for a missing file, the body of a promote request, the case a session
// becomes and how it enters the suite.
//
// Plain values; the functions are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json_record.hpp"
#include "core/src/eval/trajectory.hpp"
#include "core/src/records/scenario.hpp"

namespace korvend::eval {

// suite_id "regression", description "从真实 session 提升的回归 case", no cases.
records::ScenarioSuite default_regression_suite();

struct PromoteRegressionRequest {
  std::string session_id;
  std::optional<std::string> case_id{};
  std::optional<double> min_score{};
  std::optional<std::string> answer_rubric{};
  std::vector<std::string> forbidden_tool_prefixes{};
};
constexpr auto json_record(json::Tag<PromoteRegressionRequest>) {
  using R = PromoteRegressionRequest;
  return json::record<R>("PromoteRegressionRequest", json::required("session_id", &R::session_id),
                         json::defaulted("case_id", &R::case_id),
                         json::defaulted("min_score", &R::min_score),
                         json::defaulted("answer_rubric", &R::answer_rubric),
                         json::defaulted("forbidden_tool_prefixes", &R::forbidden_tool_prefixes));
}

// A stored message's role counts as the user's when it is "user" in any
// ASCII letter case.
bool is_user_role(std::string_view role);

// The distinct names of the calls decided "allow" whose result was "ok", in
// order of first use.
std::vector<std::string> successful_tools(const SessionTrajectory& trajectory);

// The case of a promoted session: one turn per user prompt (as stored), the
// session's successful tools expected, the request's forbidden prefixes,
// rubric and minimum score (0.7), 120 s; id the request's or "regr_<session>".
records::ScenarioCase regression_case(const PromoteRegressionRequest& request,
                                      std::vector<std::string> user_prompts,
                                      const SessionTrajectory& trajectory);

// Removes every case with the new case's id and appends the new case.
void put_regression_case(records::ScenarioSuite& suite, records::ScenarioCase scenario_case);

}  // namespace korvend::eval
