// The records of scripted evaluation: what a session's tool calls must and
// must not contain, the turns and cases of a scripted conversation, a suite
// of cases, and one case of an eval-suite run request.
//
// A suite is written directly (declaration order) into the regression suite
// file, indented by two spaces; views and exports build dynamic values
// (keys sorted). Plain values owned by their holder; the functions are pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json_record.hpp"

namespace korvend::records {

// The suite that sessions are promoted into, in the `evals` directory.
inline constexpr char kRegressionSuiteFileName[] = "regression.suite.json";

std::filesystem::path regression_suite_path(const std::filesystem::path& evals_dir);

// Every list defaults to empty, so `{}` and `[]` are valid; all three are
// always written.
struct TrajectoryExpectations {
  std::vector<std::string> expected_tools{};
  std::vector<std::string> forbidden_tool_prefixes{};
  std::vector<std::string> required_readbacks{};

  bool operator==(const TrajectoryExpectations&) const = default;
};
constexpr auto json_record(json::Tag<TrajectoryExpectations>) {
  using E = TrajectoryExpectations;
  return json::record<E>("TrajectoryExpectations",
                         json::defaulted("expected_tools", &E::expected_tools),
                         json::defaulted("forbidden_tool_prefixes", &E::forbidden_tool_prefixes),
                         json::defaulted("required_readbacks", &E::required_readbacks));
}

struct ScenarioTurn {
  std::string prompt;
  std::optional<TrajectoryExpectations> expectations;  // left out when none
  std::optional<double> min_score;                     // left out when none

  bool operator==(const ScenarioTurn&) const = default;
};
constexpr auto json_record(json::Tag<ScenarioTurn>) {
  using T = ScenarioTurn;
  return json::record<T>("ScenarioTurn", json::required("prompt", &T::prompt),
                         json::defaulted("expectations", &T::expectations).omit_when_none(),
                         json::defaulted("min_score", &T::min_score).omit_when_none());
}

// Unlike a turn's, a case's expectations and minimum score always exist:
// absent they take their defaults, and null is refused.
struct ScenarioCase {
  std::string case_id;
  std::vector<ScenarioTurn> turns;
  TrajectoryExpectations expectations;
  double min_score = 0.7;
  std::optional<std::string> answer_rubric;  // left out when none
  std::uint64_t timeout_secs = 120;

  bool operator==(const ScenarioCase&) const = default;
};
constexpr auto json_record(json::Tag<ScenarioCase>) {
  using C = ScenarioCase;
  return json::record<C>("ScenarioCase", json::required("case_id", &C::case_id),
                         json::required("turns", &C::turns),
                         json::defaulted("expectations", &C::expectations),
                         json::defaulted("min_score", &C::min_score),
                         json::defaulted("answer_rubric", &C::answer_rubric).omit_when_none(),
                         json::defaulted("timeout_secs", &C::timeout_secs));
}

// In the array form `description` must be given (null allowed) before the
// cases; in the object form it may be absent. Written as null when none.
struct ScenarioSuite {
  std::string suite_id;
  std::optional<std::string> description;
  std::vector<ScenarioCase> cases;

  bool operator==(const ScenarioSuite&) const = default;
};
constexpr auto json_record(json::Tag<ScenarioSuite>) {
  using S = ScenarioSuite;
  return json::record<S>("ScenarioSuite", json::required("suite_id", &S::suite_id),
                         json::defaulted("description", &S::description),
                         json::required("cases", &S::cases));
}

// One case of an eval-suite run request, checked against an existing
// session. Only read.
struct EvalSuiteCaseRequest {
  std::string case_id;
  std::string session_id;
  std::vector<std::string> expected_tools;
  std::vector<std::string> forbidden_tool_prefixes;
  std::vector<std::string> required_readbacks;
  double min_score = 0.0;

  bool operator==(const EvalSuiteCaseRequest&) const = default;
};
constexpr auto json_record(json::Tag<EvalSuiteCaseRequest>) {
  using R = EvalSuiteCaseRequest;
  return json::record<R>("EvalSuiteCaseRequest", json::required("case_id", &R::case_id),
                         json::required("session_id", &R::session_id),
                         json::defaulted("expected_tools", &R::expected_tools),
                         json::defaulted("forbidden_tool_prefixes", &R::forbidden_tool_prefixes),
                         json::defaulted("required_readbacks", &R::required_readbacks),
                         json::required("min_score", &R::min_score));
}

// The body of an eval-suite run request; `cases` may be missing (none).
struct EvalSuiteRunRequest {
  std::string suite_id;
  std::vector<EvalSuiteCaseRequest> cases{};

  bool operator==(const EvalSuiteRunRequest&) const = default;
};
constexpr auto json_record(json::Tag<EvalSuiteRunRequest>) {
  using R = EvalSuiteRunRequest;
  return json::record<R>("EvalSuiteRunRequest", json::required("suite_id", &R::suite_id),
                         json::defaulted("cases", &R::cases));
}

// The expectations an eval-suite case holds its session's trajectory to.
TrajectoryExpectations case_expectations(const EvalSuiteCaseRequest& request);

// The text of the regression suite file: declaration order, two-space
// indentation, no line break after the last brace.
std::string scenario_suite_to_text(const ScenarioSuite& suite);

// Reads a suite file's text; the error is the JSON reader's.
json::ReadResult<ScenarioSuite> scenario_suite_from_text(std::string_view text);

// Dynamic values (keys sorted) for views and exports.
nlohmann::json scenario_suite_to_value(const ScenarioSuite& suite);
nlohmann::json scenario_case_to_value(const ScenarioCase& scenario_case);
nlohmann::json trajectory_expectations_to_value(const TrajectoryExpectations& expectations);

}  // namespace korvend::records
