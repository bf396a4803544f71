// The limits on what one request of the subagent routes may carry. A goal
// is copied into the plan's tasks, every handoff summary, the report and the
// run's journal line, so its size is multiplied many times over; these
// limits keep one run's answer and journal line well under a megabyte.
// A body over a limit is refused with 400 (http/field_limits.hpp) before the
// run starts and writes nothing.
#pragma once

#include <cstddef>
#include <optional>

#include "core/src/subagents/handoff.hpp"
#include "daemon/src/http/field_limits.hpp"
#include "daemon/src/subagents/runs.hpp"

namespace korvend::daemon {

// POST /api/subagents/run: `goal`.
inline constexpr std::size_t kMaxSubagentGoalBytes = 32 * 1024;
// POST /api/subagents/run: `session_id`; POST /api/handoff/transfer:
// `from_task_id` and `to_agent`.
inline constexpr std::size_t kMaxSubagentIdBytes = 256;
// POST /api/subagents/run: `context_refs`, the number of entries and the
// bytes of each.
inline constexpr std::size_t kMaxSubagentContextRefs = 64;
inline constexpr std::size_t kMaxSubagentContextRefBytes = 256;
// POST /api/handoff/transfer: `reason`, and `typed_input` as compact JSON.
inline constexpr std::size_t kMaxHandoffReasonBytes = 32 * 1024;
inline constexpr std::size_t kMaxHandoffTypedInputBytes = 32 * 1024;

// The first field of the body over its limit, if any.
std::optional<http::FieldBreach> subagent_run_body_breach(const SubagentRunBody& body);
std::optional<http::FieldBreach> handoff_transfer_breach(
    const subagents::HandoffTransfer& transfer);

}  // namespace korvend::daemon
