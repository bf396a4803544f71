// The daemon's route table: every route bound to its handler with the shared
// state, behind the bearer-token check (all paths but /health and
// /api/version) and the API-version header (every answer).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "daemon/src/http/router.hpp"

namespace korvend::daemon {

struct AppState;

http::Router build_router(const AppState& state);

// (method, path) of every authenticated route, in registration order.
std::vector<std::pair<std::string, std::string>> route_table();

}  // namespace korvend::daemon
