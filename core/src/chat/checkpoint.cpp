/*
 * Turns a run's goals into a checkpoint record and that record into JSON text, with no state kept
 * between calls.
 */
#include "core/src/chat/checkpoint.hpp"

#include <fmt/format.h>

#include <exception>

namespace korvend::chat {

records::SessionCheckpoint build_session_checkpoint(
    const std::optional<std::vector<SessionGoal>>& goals, std::string_view status,
    std::size_t message_count) {
  records::SessionCheckpoint checkpoint;
  // Testing `goals` first matters: reading through an empty optional would be undefined.
  checkpoint.goal = goals && !goals->empty() ? goals->front().summary : "(no goal)";
  if (goals) {
    for (const SessionGoal& goal : *goals) {
      // A goal in another status, such as kFailed, joins neither list, yet still supplies `goal`
      // when it comes first.
      if (goal.status == GoalStatus::kDone) checkpoint.done.push_back(goal.summary);
      if (goal.status == GoalStatus::kPending || goal.status == GoalStatus::kActive) {
        checkpoint.pending.push_back(goal.summary);
      }
    }
  }
  checkpoint.key_facts = {fmt::format("status: {}", status),
                          fmt::format("history_len: {}", message_count)};
  return checkpoint;
}

std::string checkpoint_json_text(const records::SessionCheckpoint& checkpoint) {
  try {
    return records::session_checkpoint_to_text(checkpoint);
  } catch (const std::exception&) {
    return "{}";
  }
}

}  // namespace korvend::chat
