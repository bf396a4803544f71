/*
 * Measures the fields of a request body against the limits in limits.hpp: each function chains its
 * fields into one http::FieldLimits and returns the breach that finds, or nothing.
 */
#include "daemon/src/subagents/limits.hpp"

namespace korvend::daemon {

// The routing flag and thresholds are fixed-size values, so no limit is set for them.
std::optional<http::FieldBreach> subagent_run_body_breach(const SubagentRunBody& body) {
  return http::FieldLimits()
      .text("goal", body.goal, kMaxSubagentGoalBytes)
      .optional_text("session_id", body.session_id, kMaxSubagentIdBytes)
      .texts("context_refs", body.context_refs, kMaxSubagentContextRefs,
             kMaxSubagentContextRefBytes)
      .breach();
}

std::optional<http::FieldBreach> handoff_transfer_breach(
    const subagents::HandoffTransfer& transfer) {
  return http::FieldLimits()
      .text("from_task_id", transfer.from_task_id, kMaxSubagentIdBytes)
      .text("to_agent", transfer.to_agent, kMaxSubagentIdBytes)
      .json_text("typed_input", transfer.typed_input, kMaxHandoffTypedInputBytes)
      .text("reason", transfer.reason, kMaxHandoffReasonBytes)
      .breach();
}

}  // namespace korvend::daemon
