/*
 * Gathers the open alerts and the insights in one blocking job, adds the scheduler's status and
 * turns the result into JSON. Acknowledging an alert is a separate store job whose result is
 * passed on unchanged. The coroutines take AppState by reference, so the caller must keep it alive
 * until they have finished.
 */
#include "daemon/src/dashboard/snapshot.hpp"

#include <utility>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/alerts.hpp"
#include "daemon/src/store/insights.hpp"

namespace korvend::daemon {

nlohmann::json dashboard_agent_status_to_value(const DashboardAgentStatus& status) {
  // With active_loops at 2 the state is "monitoring", with 0 it is "idle". The task and the
  // symbols are fixed values, so both keys are present in each answer.
  return {{"active_loops", status.active_loops},
          {"current_task", nullptr},
          {"last_action_ms", status.last_action_ms},
          {"state", status.active_loops > 0 ? "monitoring" : "idle"},
          {"watched_symbols", nlohmann::json::array()}};
}

nlohmann::json dashboard_snapshot_to_value(const DashboardSnapshot& snapshot) {
  nlohmann::json alerts = nlohmann::json::array();
  for (const records::DashboardAlert& alert : snapshot.alerts) {
    alerts.push_back(records::dashboard_alert_to_value(alert));
  }
  nlohmann::json insights = nlohmann::json::array();
  for (const records::BehaviorInsight& insight : snapshot.insights) {
    insights.push_back(records::behavior_insight_to_value(insight));
  }
  return {{"agent", dashboard_agent_status_to_value(snapshot.agent)},
          {"alerts", std::move(alerts)},
          {"insights", std::move(insights)}};
}

boost::asio::awaitable<DashboardSnapshot> dashboard_snapshot(const AppState& state,
                                                             std::uint64_t active_loops) {
  DashboardSnapshot snapshot;
  const store::Store& store = state.store;
  auto read = [&store, &snapshot] {
    // A list the store cannot give is shown empty; the snapshot still answers.
    if (auto alerts = store::list_open_alerts(store)) snapshot.alerts = std::move(*alerts);
    // Read independently of the alerts, so a failure of one list leaves the other filled.
    if (auto insights = store::list_behavior_insights(store)) {
      snapshot.insights = std::move(*insights);
    }
  };
  co_await run_blocking(read);
  // The pool job has ended by now, so nothing else writes to the snapshot; the time is therefore
  // the one after the reads.
  snapshot.agent.last_action_ms = now_ms();
  snapshot.agent.active_loops = active_loops;
  co_return snapshot;
}

boost::asio::awaitable<Result<bool>> acknowledge_dashboard_alert(const AppState& state,
                                                                 std::string id) {
  const store::Store& store = state.store;
  auto job = [&store, &id] { return store::acknowledge_alert(store, id); };
  co_return co_await run_blocking(job);
}

}  // namespace korvend::daemon
