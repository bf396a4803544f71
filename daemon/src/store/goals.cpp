#include "daemon/src/store/goals.hpp"

namespace korvend::store {

Result<GoalRow> map_goal_row(const Statement& row) { return read_row(row, kGoalColumns); }

Result<std::optional<GoalRow>> next_goal_row(Statement& stmt) {
  return next_row(stmt, map_goal_row);
}

Result<std::vector<GoalRow>> load_session_goals(const Store& store, std::string_view session_id) {
  return with_connection(store, [&](Connection& conn) -> Result<std::vector<GoalRow>> {
    Result<Statement> stmt = conn.prepare(
        "SELECT id, parent_id, kind, summary, status, metadata_json, created_at_ms FROM goals "
        "WHERE session_id = ?1 ORDER BY created_at_ms ASC");
    if (!stmt) return fail(stmt.error());
    if (Status bound = stmt->bind(1, session_id); !bound) return fail(bound.error());
    return collect_rows(*stmt, map_goal_row);
  });
}

}  // namespace korvend::store
