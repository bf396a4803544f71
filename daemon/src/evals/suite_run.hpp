// An eval suite run: the trajectories of already finished sessions scored
// against per-case expectations, one record in the eval-runs journal, and
// the report. Nothing is executed and no model is asked.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/src/eval/trajectory.hpp"
#include "core/src/records/eval_run.hpp"
#include "core/src/records/scenario.hpp"

namespace korvend::daemon {

struct AppState;

// The case whose trajectory could not be loaded, and why.
struct EvalCaseLoadFailure {
  std::string case_id;
  std::string session_id;
  std::string error;
};

struct EvalSuiteRunOutcome {
  std::string run_id;  // "eval_" and a random UUID
  std::expected<records::BenchmarkSuiteReport, EvalCaseLoadFailure> report;
  // Why the run's record could not be appended to the journal; none when it
  // was.
  std::optional<std::string> record_error;
};

// Scores each case's trajectory (same order, same length): a case passes
// when its score reaches `min_score` and it has no issue at all.
records::BenchmarkSuiteReport score_eval_cases(
    const std::string& suite_id, const std::vector<records::EvalSuiteCaseRequest>& cases,
    const std::vector<eval::SessionTrajectory>& trajectories);

// Loads the cases' trajectories one after another (the first failure stops
// the run), scores them, and appends the run's "completed" or "error" record
// before returning (`record_error` says when that failed). Runs on the
// calling task.
boost::asio::awaitable<EvalSuiteRunOutcome> run_eval_suite(const AppState& state,
                                                           records::EvalSuiteRunRequest request);

}  // namespace korvend::daemon
