// What the dashboard shows beside the sessions: the open alerts, the
// behaviour insights, a small status of the scheduler, and the
// acknowledgement of an alert.
//
// Coroutines on the daemon's runtime; store work runs on the blocking pool,
// one statement at a time under the store's connection lock. The caller
// counts the active loop triggers (the loops sit above the dashboard and
// write its alerts).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/records/behavior_insight.hpp"
#include "core/src/records/dashboard_alert.hpp"

namespace korvend::daemon {

struct AppState;

// The scheduler's status: "monitoring" while at least one loop trigger is
// active, else "idle".
struct DashboardAgentStatus {
  std::uint64_t active_loops = 0;
  std::int64_t last_action_ms = 0;  // when the status was taken
};

// {"active_loops", "current_task": null, "last_action_ms", "state",
// "watched_symbols": []}
nlohmann::json dashboard_agent_status_to_value(const DashboardAgentStatus& status);

struct DashboardSnapshot {
  std::vector<records::DashboardAlert> alerts;     // unacknowledged, newest first
  std::vector<records::BehaviorInsight> insights;  // newest first
  DashboardAgentStatus agent;
};

// {"agent", "alerts", "insights"}
nlohmann::json dashboard_snapshot_to_value(const DashboardSnapshot& snapshot);

// The snapshot with `active_loops` active loop triggers; a list the store
// cannot give is empty. Never fails.
boost::asio::awaitable<DashboardSnapshot> dashboard_snapshot(const AppState& state,
                                                             std::uint64_t active_loops);

// Acknowledges the alert: false when no unacknowledged alert has this id,
// or the store's error.
boost::asio::awaitable<Result<bool>> acknowledge_dashboard_alert(const AppState& state,
                                                                 std::string id);

}  // namespace korvend::daemon
