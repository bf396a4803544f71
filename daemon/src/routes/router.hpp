// The daemon's route table: every route bound to its handler with the shared
// state, behind the bearer-token check (all paths but /health and
// /api/version) and the API-version header (every answer).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/src/error.hpp"
#include "daemon/src/http/router.hpp"

namespace korvend::http {
class Listener;
}

namespace korvend::daemon {

struct AppState;

http::Router build_router(const AppState& state);

// Serves build_router(state) on the listener until serving fails: the last
// step of start-up, and what in-process route tests run.
boost::asio::awaitable<Status> serve_routes(http::Listener listener, const AppState& state);

// (method, path) of every authenticated route, in registration order.
std::vector<std::pair<std::string, std::string>> route_table();

}  // namespace korvend::daemon
