/*
 * Puts the evaluation features on HTTP: scoring finished sessions, browsing the recorded runs,
 * starting scenario suites, keeping the regression suite and checking a brief's quality. A session
 * scoring is awaited to its end and its report is the answer, while a scenario run is only started
 * and answered with an id. The two browsing routes share the helpers of run_lists.hpp and differ
 * in whether they ask for a page or for one run. Bodies are parsed into typed requests first, and
 * a body that does not fit is refused before any work begins.
 */
#include "daemon/src/routes/evals.hpp"

#include "core/src/eval/brief_quality.hpp"
#include "daemon/src/evals/journals.hpp"
#include "daemon/src/evals/regression.hpp"
#include "daemon/src/evals/scenario_run.hpp"
#include "daemon/src/evals/suite_run.hpp"
#include "daemon/src/routes/run_lists.hpp"

namespace korvend::daemon {

// Runs the suite to its end within the request and then checks the outcome in two steps: first
// whether there is a report, then whether the run's record was stored. The run id is in both kinds
// of 500 as well as in the success.
boost::asio::awaitable<http::Response> post_eval_run(const AppState& state, http::Request& request,
                                                     const http::Captures&) {
  http::Extracted<records::EvalSuiteRunRequest> body =
      http::typed_body<records::EvalSuiteRunRequest>(request);
  if (!body) co_return std::move(body.error());
  EvalSuiteRunOutcome outcome = co_await run_eval_suite(state, std::move(*body));
  // Without a report the error names the case and the session that could not be loaded, so the
  // caller can tell which entry of the suite stopped the run.
  if (!outcome.report) {
    const EvalCaseLoadFailure& failure = outcome.report.error();
    co_return json_response_with_status(500, {{"case_id", failure.case_id},
                                              {"error", failure.error},
                                              {"ok", false},
                                              {"run_id", outcome.run_id},
                                              {"session_id", failure.session_id}});
  }
  // The report is answered as a success only once its run is journaled.
  if (outcome.record_error) {
    co_return json_response_with_status(
        500, {{"error", "the eval run record could not be stored: " + *outcome.record_error},
              {"ok", false},
              {"run_id", outcome.run_id}});
  }
  co_return json_ok({{"ok", true},
                     {"report", records::benchmark_report_to_value(*outcome.report)},
                     {"run_id", outcome.run_id}});
}

// Not a coroutine itself: it returns the awaitable of the shared list helper, which reads the
// paging from the request and writes each run with the given converter.
boost::asio::awaitable<http::Response> list_eval_runs_route(const AppState& state,
                                                            http::Request& request,
                                                            const http::Captures&) {
  return run_list_route(eval_run_journal(state), request, records::eval_suite_run_to_value);
}

boost::asio::awaitable<http::Response> get_eval_run_route(const AppState& state, http::Request&,
                                                          const http::Captures& captures) {
  // Uses the same journal and the same converter as the list, so a run has one shape in both
  // views.
  return run_detail_route(eval_run_journal(state), captures.at("run_id"),
                          records::eval_suite_run_to_value);
}

// Starts a scenario suite and answers without waiting for its result.
boost::asio::awaitable<http::Response> post_scenario_run(const AppState& state,
                                                         http::Request& request,
                                                         const http::Captures&) {
  http::Extracted<eval::RunScenarioSuiteRequest> body =
      http::typed_body<eval::RunScenarioSuiteRequest>(request);
  if (!body) co_return std::move(body.error());
  std::expected<std::string, ScenarioRunRefusal> started =
      co_await start_scenario_suite_run(state, std::move(*body));
  if (!started) {
    // The status is chosen where the run was refused and is passed through unchanged; this route
    // does not sort the refusals itself.
    co_return json_response_with_status(started.error().status, {{"error", started.error().error}});
  }
  // 202 instead of 200, because the work is accepted but not finished; the caller needs the run id
  // to find the outcome later.
  co_return json_response_with_status(202, {{"run_id", *started}, {"status", "running"}});
}

boost::asio::awaitable<http::Response> get_regression_suite(const AppState& state, http::Request&,
                                                            const http::Captures&) {
  Result<records::ScenarioSuite> suite = co_await load_regression_suite(state);
  if (!suite) co_return json_failure(500, suite.error().message());
  // The count repeats the length of the suite's case list, so a client can show it without walking
  // the suite.
  co_return json_ok({{"case_count", suite->cases.size()},
                     {"ok", true},
                     {"suite", records::scenario_suite_to_value(*suite)}});
}

boost::asio::awaitable<http::Response> promote_regression_case_route(const AppState& state,
                                                                     http::Request& request,
                                                                     const http::Captures&) {
  http::Extracted<eval::PromoteRegressionRequest> body =
      http::typed_body<eval::PromoteRegressionRequest>(request);
  if (!body) co_return std::move(body.error());
  // Copied before the body is moved into promote_regression_case; the 404 below still has to name
  // the session.
  std::string session_id = body->session_id;
  std::expected<PromotedCase, PromoteFailure> promoted =
      co_await promote_regression_case(state, std::move(*body));
  if (!promoted) {
    // A session without user messages has nothing to promote and is the one failure answered with
    // 404, along with its id. Any other failure is a plain 500.
    if (!promoted.error().no_user_messages) co_return json_failure(500, promoted.error().error);
    co_return json_response_with_status(
        404, {{"error", promoted.error().error}, {"ok", false}, {"session_id", session_id}});
  }
  // The case shown is the one that promote_regression_case returns, not the request's fields, and
  // the count and suite id come from the same outcome.
  co_return json_ok({{"case", records::scenario_case_to_value(promoted->promoted)},
                     {"case_count", promoted->case_count},
                     {"ok", true},
                     {"suite_id", promoted->suite_id}});
}

// Needs no state and awaits nothing: the check is worked out from the body alone, so nothing is
// stored by this handler.
boost::asio::awaitable<http::Response> post_brief_quality(const AppState&, http::Request& request,
                                                          const http::Captures&) {
  http::Extracted<eval::BriefQualityRequest> body =
      http::typed_body<eval::BriefQualityRequest>(request);
  if (!body) co_return std::move(body.error());
  // The check cannot refuse a parsed brief: a poor one is also answered with 200 and "ok" true,
  // and its quality is told in the report.
  eval::BriefQualityReport report = eval::check_brief_quality(*body);
  co_return json_ok({{"ok", true}, {"report", eval::brief_quality_report_to_value(report)}});
}

}  // namespace korvend::daemon
