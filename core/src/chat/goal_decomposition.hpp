// Splitting a user request into goals: the root goal (the whole message,
// its kind from a keyword table) and the sub-goals a model proposes.
//
// Pure functions; safe from any thread (new_session_goal reads the clock
// and draws a random id).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/chat/goals.hpp"

namespace korvend::chat {

// The system prompt of the decomposition call (404 bytes).
extern const std::string_view kGoalDecompositionPrompt;

// At most this many sub-goals are taken from an answer.
inline constexpr std::size_t kMaxSubGoals = 12;

// The first row of the keyword table (backtest, strategy_design, research,
// monitoring, analysis) with a keyword in the message or its ASCII
// lower-cased form; generic when none.
GoalKind fallback_goal_kind(std::string_view message);

// Exactly "research", "analysis", "backtest", "strategy_design" or
// "monitoring"; anything else is generic.
GoalKind goal_kind_from_word(std::string_view word);

// A pending goal with a new id, created now.
SessionGoal new_session_goal(std::string summary, GoalKind kind,
                             std::optional<std::string> parent_id = std::nullopt);

struct GoalDecomposition {
  std::vector<SessionGoal> sub_goals;  // children of the root goal, in answer order
  // The number of items the answer listed when it had more than 12.
  std::optional<std::size_t> truncated_from;
};

// Reads a model's answer: an optional code fence is dropped, then the first
// JSON value from the first "{" or "[" on (an object's "goals" array, or an
// array) gives up to 12 sub-goals of `root_id`, each item's "summary" text
// (else its "goal" text) trimmed, items without one skipped, "kind" read by
// goal_kind_from_word. An answer without such a list gives no sub-goals.
GoalDecomposition parse_goal_decomposition(std::string_view answer, const std::string& root_id);

}  // namespace korvend::chat
