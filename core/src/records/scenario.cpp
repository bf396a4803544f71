/*
 * Thin wrappers over the record tables in the header: a suite goes to indented, ordered text and
 * back, and the other writers build sorted dynamic values. The wrappers add no checks of their own
 * to the reader's.
 */
#include "core/src/records/scenario.hpp"

#include "base/src/json_writer.hpp"

namespace korvend::records {

std::filesystem::path regression_suite_path(const std::filesystem::path& evals_dir) {
  return evals_dir / kRegressionSuiteFileName;
}

std::string scenario_suite_to_text(const ScenarioSuite& suite) {
  return json::pretty(json::to_ordered(suite));
}

json::ReadResult<ScenarioSuite> scenario_suite_from_text(std::string_view text) {
  return json::read<ScenarioSuite>(text);
}

nlohmann::json scenario_suite_to_value(const ScenarioSuite& suite) { return json::to_value(suite); }

nlohmann::json scenario_case_to_value(const ScenarioCase& scenario_case) {
  return json::to_value(scenario_case);
}

nlohmann::json trajectory_expectations_to_value(const TrajectoryExpectations& expectations) {
  return json::to_value(expectations);
}

// The ids and min_score are not carried over. The three lists are copied, so the result does not
// depend on the request's lifetime.
TrajectoryExpectations case_expectations(const EvalSuiteCaseRequest& request) {
  return TrajectoryExpectations{.expected_tools = request.expected_tools,
                                .forbidden_tool_prefixes = request.forbidden_tool_prefixes,
                                .required_readbacks = request.required_readbacks};
}

}  // namespace korvend::records
