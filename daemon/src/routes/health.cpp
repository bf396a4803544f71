/*
 * Builds the health answer from in-memory state without suspending. `mode` tells whether a planner
 * object exists, not whether its model answers: with a null planner it is "unconfigured", while
 * `ok` stays true.
 */
#include "daemon/src/routes/health.hpp"

#include "daemon/src/models/service.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

nlohmann::json get_health(const AppState& state) {
  return nlohmann::json{{"ok", true},
                        {"service", "korvend-daemon"},
                        {"planner", {{"mode", state.models->planner ? "llm" : "unconfigured"}}},
                        {"connectors", nlohmann::json::object()}};
}

boost::asio::awaitable<http::Response> get_health_route(const AppState& state, http::Request&,
                                                        const http::Captures&) {
  co_return json_ok(get_health(state));
}

}  // namespace korvend::daemon
