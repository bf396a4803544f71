// A session's goals: what a run sets out to do, split into a root goal and
// its sub-goals, each with a kind and a status.
//
// Plain values owned by their holder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/src/json_record.hpp"

namespace korvend::chat {

enum class GoalKind { kResearch, kAnalysis, kBacktest, kStrategyDesign, kMonitoring, kGeneric };
constexpr auto json_enum(json::Tag<GoalKind>) {
  return json::enum_names<GoalKind>("research", "analysis", "backtest", "strategy_design",
                                    "monitoring", "generic");
}

enum class GoalStatus { kPending, kActive, kDone, kFailed, kCancelled };
constexpr auto json_enum(json::Tag<GoalStatus>) {
  return json::enum_names<GoalStatus>("pending", "active", "done", "failed", "cancelled");
}

// Every member has an initialiser, so designated initialisers may name any
// subset.
struct SessionGoal {
  std::string id{};
  std::optional<std::string> parent_id{};  // none for the root goal
  GoalKind kind = GoalKind::kGeneric;
  std::string summary{};
  GoalStatus status = GoalStatus::kPending;
  std::int64_t created_at_ms = 0;

  bool operator==(const SessionGoal&) const = default;
};

}  // namespace korvend::chat
