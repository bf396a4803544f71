/*
 * Grades recorded sessions against a suite's cases and journals the result. `run_eval_suite` loads
 * the trajectories, hands them to `score_eval_cases`, which does no I/O, and stores one record on
 * either the error or the completed path. The record and the outcome share a run id and are filled
 * side by side, so the caller gets its report even when the journal write fails.
 */
#include "daemon/src/evals/suite_run.hpp"

#include <utility>

#include "base/src/clock.hpp"
#include "base/src/ids.hpp"
#include "daemon/src/audit/session_trajectory.hpp"
#include "daemon/src/evals/journals.hpp"

namespace korvend::daemon {

using records::BenchmarkSuiteReport;
using records::EvalRunStatus;
using records::EvalSuiteRunRecord;

// Pairs cases with trajectories by index and without a bounds check, so the caller must pass one
// trajectory per case.
records::BenchmarkSuiteReport score_eval_cases(
    const std::string& suite_id, const std::vector<records::EvalSuiteCaseRequest>& cases,
    const std::vector<eval::SessionTrajectory>& trajectories) {
  BenchmarkSuiteReport report;
  report.suite_id = suite_id;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const records::EvalSuiteCaseRequest& c = cases[i];
    records::TrajectoryScore score =
        eval::score_trajectory(trajectories[i], records::case_expectations(c));
    // A score equal to `min_score` passes, while a higher one with a single issue still fails.
    bool pass = score.score.value >= c.min_score && score.issues.empty();
    (pass ? report.passed_count : report.failed_count) += 1;
    report.case_results.push_back(records::BenchmarkCaseResult{
        .case_id = c.case_id,
        .session_id = trajectories[i].session_id,
        .status = pass ? "pass" : "fail",
        .min_score = c.min_score,
        .score = std::move(score),
    });
  }
  // An empty case list has no failures and therefore passes.
  report.passed = report.failed_count == 0;
  return report;
}

boost::asio::awaitable<EvalSuiteRunOutcome> run_eval_suite(const AppState& state,
                                                           records::EvalSuiteRunRequest request) {
  EvalSuiteRunOutcome outcome{.run_id = "eval_" + uuid_v4(), .report = {}, .record_error = {}};
  EvalSuiteRunRecord record;
  record.run_id = outcome.run_id;
  record.suite_id = request.suite_id;
  record.started_at_ms = now_ms();
  record.case_count = request.cases.size();

  std::vector<eval::SessionTrajectory> trajectories;
  for (const records::EvalSuiteCaseRequest& c : request.cases) {
    Result<eval::SessionTrajectory> trajectory =
        co_await load_session_trajectory(state, c.session_id);
    if (!trajectory) {
      // One unloadable case fails the whole run: if the third of five cannot be loaded,
      // `failed_count` is 5 and nothing is scored.
      record.status = EvalRunStatus::kError;
      record.completed_at_ms = now_ms();
      record.passed = false;
      record.failed_count = record.case_count;
      record.error = trajectory.error().message();
      // Copies the error text before the next line moves `record` away.
      outcome.report = std::unexpected(EvalCaseLoadFailure{c.case_id, c.session_id, *record.error});
      Status stored = co_await store_eval_run_record(state, std::move(record));
      if (!stored) outcome.record_error = stored.error().message();
      co_return outcome;
    }
    trajectories.push_back(std::move(*trajectory));
  }

  BenchmarkSuiteReport report = score_eval_cases(request.suite_id, request.cases, trajectories);
  record.status = EvalRunStatus::kCompleted;
  record.completed_at_ms = now_ms();
  record.passed = report.passed;
  record.passed_count = report.passed_count;
  record.failed_count = report.failed_count;
  // Copied here because the outcome takes the original below.
  record.report = report;
  outcome.report = std::move(report);
  Status stored = co_await store_eval_run_record(state, std::move(record));
  if (!stored) outcome.record_error = stored.error().message();
  co_return outcome;
}

}  // namespace korvend::daemon
