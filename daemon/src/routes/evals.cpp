#include "daemon/src/routes/evals.hpp"

#include "core/src/eval/brief_quality.hpp"
#include "daemon/src/evals/journals.hpp"
#include "daemon/src/evals/suite_run.hpp"
#include "daemon/src/routes/run_lists.hpp"

namespace korvend::daemon {

boost::asio::awaitable<http::Response> post_eval_run(const AppState& state, http::Request& request,
                                                     const http::Captures&) {
  http::Extracted<records::EvalSuiteRunRequest> body =
      http::typed_body<records::EvalSuiteRunRequest>(request);
  if (!body) co_return std::move(body.error());
  EvalSuiteRunOutcome outcome = co_await run_eval_suite(state, std::move(*body));
  if (!outcome.report) {
    const EvalCaseLoadFailure& failure = outcome.report.error();
    co_return json_response_with_status(500, {{"case_id", failure.case_id},
                                              {"error", failure.error},
                                              {"ok", false},
                                              {"run_id", outcome.run_id},
                                              {"session_id", failure.session_id}});
  }
  co_return json_ok({{"ok", true},
                     {"report", records::benchmark_report_to_value(*outcome.report)},
                     {"run_id", outcome.run_id}});
}

boost::asio::awaitable<http::Response> list_eval_runs_route(const AppState& state,
                                                            http::Request& request,
                                                            const http::Captures&) {
  http::Extracted<eval::PageQuery> query = page_query(request);
  if (!query) co_return std::move(query.error());
  Result<std::vector<records::EvalSuiteRunRecord>> page = co_await list_eval_runs(state, *query);
  co_return run_page_answer(page, records::eval_suite_run_to_value);
}

boost::asio::awaitable<http::Response> get_eval_run_route(const AppState& state, http::Request&,
                                                          const http::Captures& captures) {
  Result<std::optional<records::EvalSuiteRunRecord>> run =
      co_await find_eval_run(state, captures.at("run_id"));
  co_return run_detail_answer(run, records::eval_suite_run_to_value);
}

boost::asio::awaitable<http::Response> post_brief_quality(const AppState&, http::Request& request,
                                                          const http::Captures&) {
  http::Extracted<eval::BriefQualityRequest> body =
      http::typed_body<eval::BriefQualityRequest>(request);
  if (!body) co_return std::move(body.error());
  eval::BriefQualityReport report = eval::check_brief_quality(*body);
  co_return json_ok({{"ok", true}, {"report", eval::brief_quality_report_to_value(report)}});
}

}  // namespace korvend::daemon
