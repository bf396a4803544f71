// The diagnostic session routes: the eval export of a session's trajectory
// and the debug view of what it stored.
#pragma once

#include "daemon/src/routes/common.hpp"

namespace korvend::daemon {

// GET /api/sessions/{id}/export_eval?expected_tool=&forbidden_tool_prefix=
// &required_readback= (each an optional comma-separated list, given at most
// once): 200 {expectations, ok, trajectory, trajectory_score}, or 500
// {error, ok: false} when a journal cannot be read.
boost::asio::awaitable<http::Response> export_session_eval_route(const AppState& state,
                                                                 http::Request& request,
                                                                 const http::Captures& captures);

// GET /api/sessions/{id}/debug_context: 200 {checkpoints, context_preview,
// messages} (no `ok`), 404 {error: "session '<id>' not found"} or 500
// {error}.
boost::asio::awaitable<http::Response> get_debug_context_route(const AppState& state,
                                                               http::Request& request,
                                                               const http::Captures& captures);

}  // namespace korvend::daemon
