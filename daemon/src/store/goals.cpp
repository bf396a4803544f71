#include "daemon/src/store/goals.hpp"

namespace korvend::store {

Result<GoalRow> map_goal_row(const Statement& row) { return read_row(row, kGoalColumns); }

Result<std::optional<GoalRow>> next_goal_row(Statement& stmt) {
  return next_row(stmt, map_goal_row);
}

}  // namespace korvend::store
