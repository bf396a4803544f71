/*
 * Turns evaluation records into JSON through their record descriptions, either as ordered JSON or
 * text, or as plain values.
 */
#include "core/src/records/eval_run.hpp"

#include "base/src/json_writer.hpp"

namespace korvend::records {

nlohmann::ordered_json journal_json(const EvalSuiteRunRecord& record) {
  return json::to_ordered(record);
}

// The result is a bare member, not a whole JSON document, so it must be placed inside an object.
std::string trajectory_score_to_json(const TrajectoryScore& score) {
  return "\"score\":" + json::compact(json::to_ordered(score));
}

nlohmann::json trajectory_score_to_value(const TrajectoryScore& score) {
  return json::to_value(score);
}

nlohmann::json benchmark_report_to_value(const BenchmarkSuiteReport& report) {
  return json::to_value(report);
}

nlohmann::json eval_suite_run_to_value(const EvalSuiteRunRecord& record) {
  return json::to_value(record);
}

}  // namespace korvend::records
