// GET /health: the unauthenticated liveness probe.
#pragma once

#include <nlohmann/json.hpp>

#include "daemon/src/routes/common.hpp"

namespace korvend::daemon {

// {"connectors":{},"ok":true,"planner":{"mode":"llm"|"unconfigured"},"service":"korvend-daemon"}
nlohmann::json get_health(const AppState& state);

// Wraps the value of get_health in a response. The request and captures are unnamed, so nothing
// the caller sends changes the answer.
boost::asio::awaitable<http::Response> get_health_route(const AppState& state, http::Request&,
                                                        const http::Captures&);

}  // namespace korvend::daemon
