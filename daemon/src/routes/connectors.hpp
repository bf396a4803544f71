// The connector routes: GET /api/connectors, GET
// /api/connectors/{id}/capabilities, POST
// /api/connectors/{id}/tools/{tool_name}/invoke and GET /api/manifest.
#pragma once

#include "daemon/src/routes/common.hpp"

namespace korvend::daemon {

// 200 {"connectors"}, one row for each connector; there is no "ok" key.
boost::asio::awaitable<http::Response> list_connectors_route(const AppState& state, http::Request&,
                                                             const http::Captures&);
// 200 {"ok", "connector_id", "count", "capabilities"}; 404 "connector_not_found"; 502 with the
// error when the listing fails.
boost::asio::awaitable<http::Response> connector_capabilities_route(const AppState& state,
                                                                    http::Request&,
                                                                    const http::Captures& captures);
// 200, 403, 409 or 502 with {"ok", "result"}, by the tool's status; 404 for an unknown connector
// or capability; 502 {"ok", "error"} when the listing or the executor fails.
boost::asio::awaitable<http::Response> invoke_connector_tool_route(const AppState& state,
                                                                   http::Request& request,
                                                                   const http::Captures& captures);
// 200 with the manifest built from the capability catalog.
boost::asio::awaitable<http::Response> get_agent_manifest(const AppState& state, http::Request&,
                                                          const http::Captures&);

}  // namespace korvend::daemon
