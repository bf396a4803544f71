// Client-host routes: registration, the host list, workspace snapshots,
// polling for tool calls and the host's event stream.
#pragma once

#include "daemon/src/routes/common.hpp"

namespace korvend::daemon {

// Answers with the host's id, 422 when the tool bound is broken, or 409 when the registry is full.
boost::asio::awaitable<http::Response> register_client_host_route(const AppState& state,
                                                                  http::Request& request,
                                                                  const http::Captures&);
// The rows come ready-made from the registry; this answer has no `ok` key, unlike the other JSON
// successes here.
boost::asio::awaitable<http::Response> list_client_hosts_route(const AppState& state,
                                                               http::Request&,
                                                               const http::Captures&);
// Needs an `id` capture; a registered host that has no snapshot yet is a 404 with its own error
// code.
boost::asio::awaitable<http::Response> get_workspace_snapshot_route(const AppState& state,
                                                                    http::Request&,
                                                                    const http::Captures& captures);
// Stores the snapshot under the captured `id`, which must already be registered: sending one does
// not register a host.
boost::asio::awaitable<http::Response> put_workspace_snapshot_route(const AppState& state,
                                                                    http::Request& request,
                                                                    const http::Captures& captures);
// Leases calls to the host rather than just listing them, so a GET here is not a plain read.
boost::asio::awaitable<http::Response> get_host_tool_calls(const AppState& state, http::Request&,
                                                           const http::Captures& captures);
// On success the answer is a server-sent event stream instead of a JSON document.
boost::asio::awaitable<http::Response> host_event_stream(const AppState& state, http::Request&,
                                                         const http::Captures& captures);

}  // namespace korvend::daemon
