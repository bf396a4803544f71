// The research routes: starting a run and following its event stream, the
// list and detail views of the research-runs journal, and the abort of a
// running run. List and detail answer every failure with status 200 and
// `ok` false.
#pragma once

#include "daemon/src/routes/common.hpp"

namespace korvend::daemon {

// POST /api/research: spawns the run and answers its event stream (data
// lines only; it ends with the run). A client that leaves stops nothing.
boost::asio::awaitable<http::Response> start_research_run(const AppState& state,
                                                          http::Request& request,
                                                          const http::Captures&);

// GET /api/research/runs?limit&offset: one page of runs, newest first.
boost::asio::awaitable<http::Response> list_research_runs(const AppState& state,
                                                          http::Request& request,
                                                          const http::Captures&);

// GET /api/research/runs/{run_id}: the run's newest line, or "run not found".
boost::asio::awaitable<http::Response> get_research_run(const AppState& state, http::Request&,
                                                        const http::Captures& captures);

// POST /api/research/runs/{run_id}/abort: 200 {"aborted":true,
// "cancelled_running","ok":true,"run_id"}, also for an unknown run.
boost::asio::awaitable<http::Response> abort_research_run(const AppState& state, http::Request&,
                                                          const http::Captures& captures);

}  // namespace korvend::daemon
