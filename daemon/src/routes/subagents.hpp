// The subagent and handoff routes: a scoped subagent run answered when it
// has ended, the list and detail views of the subagent-runs journal (every
// failure answered with status 200 and `ok` false), the abort of a running
// run, and the two handoffs between agents.
#pragma once

#include "daemon/src/routes/common.hpp"

namespace korvend::daemon {

// POST /api/subagents/run: runs the plan inside the request and answers the
// run's status and object.
boost::asio::awaitable<http::Response> run_subagents(const AppState& state, http::Request& request,
                                                     const http::Captures&);

// GET /api/subagents/runs?limit&offset: one page of runs, newest first.
boost::asio::awaitable<http::Response> list_subagent_runs(const AppState& state,
                                                          http::Request& request,
                                                          const http::Captures&);

// GET /api/subagents/runs/{session_id}: the session's newest line, or "run
// not found".
boost::asio::awaitable<http::Response> get_subagent_run(const AppState& state, http::Request&,
                                                        const http::Captures& captures);

// POST /api/subagents/runs/{session_id}/abort: 200 {"aborted":true,
// "cancelled_running","ok":true,"session_id"}, also for an unknown session.
boost::asio::awaitable<http::Response> abort_subagent_run(const AppState& state, http::Request&,
                                                          const http::Captures& captures);

// POST /api/handoff/transfer: the confidence-gated transfer; a proceeding
// transfer answers when the receiving child session has ended.
boost::asio::awaitable<http::Response> transfer_handoff(const AppState& state,
                                                        http::Request& request,
                                                        const http::Captures&);

// POST /api/handoff/execute: the body forwarded to the gateway connector.
boost::asio::awaitable<http::Response> execute_handoff(const AppState& state,
                                                       http::Request& request,
                                                       const http::Captures&);

}  // namespace korvend::daemon
