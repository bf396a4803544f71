// The checkpoint an agentic run stores after each step: the run's goals and
// a few facts about where it stands.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/chat/goals.hpp"
#include "core/src/records/session_checkpoint.hpp"

namespace korvend::chat {

// Statuses of stored checkpoints.
inline constexpr char kCheckpointInProgress[] = "in_progress";
inline constexpr char kCheckpointPending[] = "pending";
inline constexpr char kCheckpointDenied[] = "denied";
inline constexpr char kCheckpointCompleted[] = "completed";

// goal: the first goal's summary, or "(no goal)"; done: the summaries of
// done goals; pending: those of pending and active goals (goal order);
// key_facts "status: <status>" and "history_len: <message_count>"; no
// active symbols.
records::SessionCheckpoint build_session_checkpoint(
    const std::optional<std::vector<SessionGoal>>& goals, std::string_view status,
    std::size_t message_count);

// The checkpoint's compact JSON text, or "{}" when it cannot be written.
std::string checkpoint_json_text(const records::SessionCheckpoint& checkpoint);

}  // namespace korvend::chat
