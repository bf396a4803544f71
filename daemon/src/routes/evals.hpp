// The eval routes: scoring finished sessions as an eval suite, the list and
// detail views of the eval-runs journal (list and detail answer every
// failure with status 200 and `ok` false), and the rule-based quality check
// of a brief.
#pragma once

#include "daemon/src/routes/common.hpp"

namespace korvend::daemon {

// POST /api/evals/run: 200 {"ok", "report", "run_id"}, or 500 {"case_id",
// "error", "ok": false, "run_id", "session_id"} when a trajectory could not
// be loaded. Either way the run's record is written first.
boost::asio::awaitable<http::Response> post_eval_run(const AppState& state, http::Request& request,
                                                     const http::Captures&);

// GET /api/evals/runs?limit&offset: one page of runs, newest first.
boost::asio::awaitable<http::Response> list_eval_runs_route(const AppState& state,
                                                            http::Request& request,
                                                            const http::Captures&);

// GET /api/evals/runs/{run_id}: the run's newest line, or "run not found".
boost::asio::awaitable<http::Response> get_eval_run_route(const AppState& state, http::Request&,
                                                          const http::Captures& captures);

// POST /api/evals/scenarios/run: 202 {"run_id", "status": "running"} once the
// run is recorded and its task spawned, or {"error"} (no `ok` key) with the
// refusal's status.
boost::asio::awaitable<http::Response> post_scenario_run(const AppState& state,
                                                         http::Request& request,
                                                         const http::Captures&);

// GET /api/evals/regression: 200 {"case_count", "ok": true, "suite"} (the
// default suite when there is no file), or 500 {"error", "ok": false}.
boost::asio::awaitable<http::Response> get_regression_suite(const AppState& state, http::Request&,
                                                            const http::Captures&);

// POST /api/evals/regression/promote: 200 {"case", "case_count", "ok": true,
// "suite_id"}; 404 {"error": "session has no user messages", "ok": false,
// "session_id"}; 500 {"error", "ok": false}. A body without `session_id` is
// the reader's plain-text rejection.
boost::asio::awaitable<http::Response> promote_regression_case_route(const AppState& state,
                                                                     http::Request& request,
                                                                     const http::Captures&);

// POST /api/evals/brief_quality: 200 {"ok", "report"} for every well-formed
// body (an object, or an array of the eight members in order).
boost::asio::awaitable<http::Response> post_brief_quality(const AppState& state,
                                                          http::Request& request,
                                                          const http::Captures&);

}  // namespace korvend::daemon
