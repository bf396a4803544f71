/*
 * Builds the JSON form of a held tool call field by field, with its status as a word taken from
 * the store's own naming.
 */
#include "daemon/src/sessions/acts/pending_action_value.hpp"

#include <string>

namespace korvend::daemon {

nlohmann::json pending_status_to_value(store::PendingStatus status) {
  return std::string(store::pending_status_name(status));
}

nlohmann::json pending_action_to_value(const store::PendingAction& action) {
  // nlohmann::json keeps an object's keys in a sorted map by default, so the order of these
  // assignments does not show in the output.
  nlohmann::json out = nlohmann::json::object();
  out["id"] = action.id;
  out["session_id"] = action.session_id;
  out["tool_call_id"] = action.tool_call_id;
  out["connector_id"] = action.connector_id;
  out["tool_name"] = action.tool_name;
  out["source"] = action.source;
  out["capability_snapshot"] = action.capability_snapshot;
  out["args"] = action.args;
  out["status"] = pending_status_to_value(action.status);
  out["created_at_ms"] = action.created_at_ms;
  out["updated_at_ms"] = action.updated_at_ms;
  return out;
}

}  // namespace korvend::daemon
