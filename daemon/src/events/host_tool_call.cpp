/*
 * Copies a queued tool call into the JSON object its host receives, leaving the lease untouched.
 */
#include "daemon/src/events/host_tool_call.hpp"

#include "base/src/json_record.hpp"

namespace korvend::daemon {

nlohmann::json host_tool_call_to_json(const HostToolCallLease& lease) {
  nlohmann::json out = {
      {"v", 1},
      {"type", "tool_call"},
      {"tool_call_id", lease.tool_call_id},
      {"session_id", lease.session_id},
      {"connector_id", lease.connector_id},
      {"tool_name", lease.tool_name},
      {"args", lease.args},
      {"execution_policy", json::to_value(lease.execution_policy)},
      {"requested_at_ms", lease.requested_at_ms},
      {"decision", json::to_value(lease.decision)},
  };
  // Until the call is handed out the key is absent, not null, so a reader must test for its
  // presence.
  if (lease.leased_at_ms) out["leased_at_ms"] = *lease.leased_at_ms;
  return out;
}

}  // namespace korvend::daemon
