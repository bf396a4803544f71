// The list form of a tool call held for approval, as the pending-approval
// routes answer it: a dynamic value with sorted keys, every key present.
//
// Pure functions.
#pragma once

#include <nlohmann/json.hpp>

#include "daemon/src/store/pending.hpp"

namespace korvend::daemon {

// The status word as a JSON string.
nlohmann::json pending_status_to_value(store::PendingStatus status);

// `args`, `capability_snapshot`, `connector_id`, `created_at_ms`, `id`,
// `session_id`, `source`, `status`, `tool_call_id`, `tool_name`,
// `updated_at_ms`; the snapshot and the arguments as held (null included).
nlohmann::json pending_action_to_value(const store::PendingAction& action);

}  // namespace korvend::daemon
