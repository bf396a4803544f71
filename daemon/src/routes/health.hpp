// GET /health: the unauthenticated liveness probe.
#pragma once

#include <nlohmann/json.hpp>

namespace korvend::daemon {

struct AppState;

// {"connectors":{},"ok":true,"planner":{"mode":"llm"|"unconfigured"},"service":"korvend-daemon"}
nlohmann::json get_health(const AppState& state);

}  // namespace korvend::daemon
