// Sending one message to every open dashboard stream.
#pragma once

#include <nlohmann/json.hpp>

#include "daemon/src/events/json_broadcast.hpp"

namespace korvend::daemon {

// Sends a copy of `value` to every current receiver of the dashboard channel
// (DashboardEvents::channel). With no receiver the value is dropped and a
// debug line notes it. Never waits, never fails its caller; any thread.
void broadcast_dashboard_event(const JsonBroadcast& channel, nlohmann::json value);

}  // namespace korvend::daemon
