// The records of evaluation: the score of a session's tool-call trajectory,
// the reports of a benchmark suite and of a scenario suite, and the eval
// suite run kept in `eval_runs.jsonl` and shown by the eval-run routes.
//
// Journal lines keep declaration order; route answers are dynamic values
// with sorted keys; both leave out the same keys. A trajectory score always
// has all nine keys, and reading takes an absent list of missing tools or
// readbacks as empty, so lines of writers that left empty lists out read
// back too. Scores are written as null when not finite and read null back as
// NaN (FloatOrNull). Plain values; pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/src/json_record.hpp"
#include "core/src/records/float_or_null.hpp"

namespace korvend::records {

struct TrajectoryScore {
  FloatOrNull score{};
  std::uint64_t total_tool_calls = 0;
  std::uint64_t denied_tool_calls = 0;
  std::uint64_t failed_tool_calls = 0;
  std::uint64_t forbidden_tool_calls = 0;
  std::uint64_t readback_count = 0;
  std::vector<std::string> missing_expected_tools{};
  std::vector<std::string> missing_required_readbacks{};
  std::vector<std::string> issues{};

  bool operator==(const TrajectoryScore&) const = default;
};
constexpr auto json_record(json::Tag<TrajectoryScore>) {
  using T = TrajectoryScore;
  return json::record<T>(
      "TrajectoryScore", json::required("score", &T::score),
      json::required("total_tool_calls", &T::total_tool_calls),
      json::required("denied_tool_calls", &T::denied_tool_calls),
      json::required("failed_tool_calls", &T::failed_tool_calls),
      json::required("forbidden_tool_calls", &T::forbidden_tool_calls),
      json::required("readback_count", &T::readback_count),
      json::defaulted("missing_expected_tools", &T::missing_expected_tools),
      json::defaulted("missing_required_readbacks", &T::missing_required_readbacks),
      json::required("issues", &T::issues));
}

struct BenchmarkCaseResult {
  std::string case_id{};
  std::string session_id{};
  std::string status{};  // as evaluation sets it
  FloatOrNull min_score{};
  TrajectoryScore score{};

  bool operator==(const BenchmarkCaseResult&) const = default;
};
constexpr auto json_record(json::Tag<BenchmarkCaseResult>) {
  using C = BenchmarkCaseResult;
  return json::record<C>(
      "BenchmarkCaseResult", json::required("case_id", &C::case_id),
      json::required("session_id", &C::session_id), json::required("status", &C::status),
      json::required("min_score", &C::min_score), json::required("score", &C::score));
}

struct BenchmarkSuiteReport {
  std::string suite_id{};
  bool passed = false;
  std::uint64_t passed_count = 0;
  std::uint64_t failed_count = 0;
  std::vector<BenchmarkCaseResult> case_results{};

  bool operator==(const BenchmarkSuiteReport&) const = default;
};
constexpr auto json_record(json::Tag<BenchmarkSuiteReport>) {
  using R = BenchmarkSuiteReport;
  return json::record<R>("BenchmarkSuiteReport", json::required("suite_id", &R::suite_id),
                         json::required("passed", &R::passed),
                         json::required("passed_count", &R::passed_count),
                         json::required("failed_count", &R::failed_count),
                         json::required("case_results", &R::case_results));
}

enum class ScenarioStatus { kPass, kFail, kError, kSkipped };
constexpr auto json_enum(json::Tag<ScenarioStatus>) {
  return json::enum_names<ScenarioStatus>("pass", "fail", "error", "skipped");
}

struct ScenarioTurnResult {
  ScenarioStatus status = ScenarioStatus::kPass;
  FloatOrNull score{};
  std::optional<std::string> final_text{};
  std::vector<std::string> denied_tools{};
  std::optional<std::string> error{};

  bool operator==(const ScenarioTurnResult&) const = default;
};
constexpr auto json_record(json::Tag<ScenarioTurnResult>) {
  using T = ScenarioTurnResult;
  return json::record<T>("ScenarioTurnResult", json::required("status", &T::status),
                         json::required("score", &T::score),
                         json::defaulted("final_text", &T::final_text).omit_when_none(),
                         json::defaulted("denied_tools", &T::denied_tools).omit_when_empty(),
                         json::defaulted("error", &T::error).omit_when_none());
}

struct ScenarioCaseResult {
  std::string case_id{};
  std::string session_id{};
  std::string status{};  // as evaluation sets it
  std::vector<ScenarioTurnResult> turn_results{};
  FloatOrNull min_score{};
  TrajectoryScore score{};
  std::optional<std::string> judge_rubric{};
  std::optional<double> judge_score{};
  std::optional<std::string> judge_explanation{};
  std::optional<std::string> error{};

  bool operator==(const ScenarioCaseResult&) const = default;
};
constexpr auto json_record(json::Tag<ScenarioCaseResult>) {
  using C = ScenarioCaseResult;
  return json::record<C>(
      "ScenarioCaseResult", json::required("case_id", &C::case_id),
      json::required("session_id", &C::session_id), json::required("status", &C::status),
      json::required("turn_results", &C::turn_results), json::required("min_score", &C::min_score),
      json::required("score", &C::score),
      json::defaulted("judge_rubric", &C::judge_rubric).omit_when_none(),
      json::defaulted("judge_score", &C::judge_score).omit_when_none(),
      json::defaulted("judge_explanation", &C::judge_explanation).omit_when_none(),
      json::defaulted("error", &C::error).omit_when_none());
}

struct ScenarioSuiteReport {
  std::string suite_id{};
  bool passed = false;
  std::uint64_t passed_count = 0;
  std::uint64_t failed_count = 0;
  std::vector<ScenarioCaseResult> case_results{};

  bool operator==(const ScenarioSuiteReport&) const = default;
};
constexpr auto json_record(json::Tag<ScenarioSuiteReport>) {
  using R = ScenarioSuiteReport;
  return json::record<R>("ScenarioSuiteReport", json::required("suite_id", &R::suite_id),
                         json::required("passed", &R::passed),
                         json::required("passed_count", &R::passed_count),
                         json::required("failed_count", &R::failed_count),
                         json::required("case_results", &R::case_results));
}

enum class EvalRunStatus { kRunning, kCompleted, kError };
constexpr auto json_enum(json::Tag<EvalRunStatus>) {
  return json::enum_names<EvalRunStatus>("running", "completed", "error");
}

struct EvalSuiteRunRecord {
  std::string run_id{};
  std::string suite_id{};
  EvalRunStatus status = EvalRunStatus::kRunning;
  std::int64_t started_at_ms = 0;
  std::optional<std::int64_t> completed_at_ms{};  // written as null when none
  std::uint64_t case_count = 0;
  bool passed = false;
  std::uint64_t passed_count = 0;
  std::uint64_t failed_count = 0;
  std::optional<BenchmarkSuiteReport> report{};
  std::optional<std::string> error{};
  std::optional<std::string> model_profile{};
  std::map<std::string, std::string> plugin_versions{};
  std::optional<std::string> daemon_version{};
  std::optional<ScenarioSuiteReport> scenario_report{};

  bool operator==(const EvalSuiteRunRecord&) const = default;
};
constexpr auto json_record(json::Tag<EvalSuiteRunRecord>) {
  using R = EvalSuiteRunRecord;
  return json::record<R>(
      "EvalSuiteRunRecord", json::required("run_id", &R::run_id),
      json::required("suite_id", &R::suite_id), json::required("status", &R::status),
      json::required("started_at_ms", &R::started_at_ms),
      json::defaulted("completed_at_ms", &R::completed_at_ms),
      json::required("case_count", &R::case_count), json::required("passed", &R::passed),
      json::required("passed_count", &R::passed_count),
      json::required("failed_count", &R::failed_count),
      json::defaulted("report", &R::report).omit_when_none(),
      json::defaulted("error", &R::error).omit_when_none(),
      json::defaulted("model_profile", &R::model_profile).omit_when_none(),
      json::defaulted("plugin_versions", &R::plugin_versions).omit_when_empty(),
      json::defaulted("daemon_version", &R::daemon_version).omit_when_none(),
      json::defaulted("scenario_report", &R::scenario_report).omit_when_none());
}

// The journal line's JSON: keys in declaration order.
nlohmann::ordered_json journal_json(const EvalSuiteRunRecord& record);

// The key `score` and the score, as compact text in declaration order
// (`"score":{...}`), the way a line writer embeds it.
std::string trajectory_score_to_json(const TrajectoryScore& score);

// Dynamic values (keys sorted) for the eval routes and the session export.
nlohmann::json trajectory_score_to_value(const TrajectoryScore& score);
nlohmann::json benchmark_report_to_value(const BenchmarkSuiteReport& report);
nlohmann::json eval_suite_run_to_value(const EvalSuiteRunRecord& record);

}  // namespace korvend::records
