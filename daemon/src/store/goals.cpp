/*
 * Loads a session's goals and stores them one at a time. The overload of upsert_goal that takes a
 * Store opens it and hands over to the one on an open store, where the single insert-or-update
 * statement decides what a repeated id changes.
 */
#include "daemon/src/store/goals.hpp"

namespace korvend::store {

Result<GoalRow> map_goal_row(const Statement& row) { return read_row(row, kGoalColumns); }

Result<std::optional<GoalRow>> next_goal_row(Statement& stmt) {
  return next_row(stmt, map_goal_row);
}

Result<std::vector<GoalRow>> load_session_goals(const Store& store, std::string_view session_id) {
  return with_connection(store, [&](Connection& conn) -> Result<std::vector<GoalRow>> {
    // The select list follows kGoalColumns, which map_goal_row reads by.
    Result<Statement> stmt = conn.prepare(
        "SELECT id, parent_id, kind, summary, status, metadata_json, created_at_ms FROM goals "
        "WHERE session_id = ?1 ORDER BY created_at_ms ASC");
    if (!stmt) return fail(stmt.error());
    if (Status bound = stmt->bind(1, session_id); !bound) return fail(bound.error());
    return collect_rows(*stmt, map_goal_row);
  });
}

Status upsert_goal(const Store& store, std::string_view session_id, const GoalRow& goal,
                   std::int64_t now_ms) {
  return with_open_store(
      store, [&](OpenStore& open) { return upsert_goal(open, session_id, goal, now_ms); });
}

Status upsert_goal(OpenStore& open, std::string_view session_id, const GoalRow& goal,
                   std::int64_t now_ms) {
  // A known id takes the new status, summary, parent and update time. Its session, kind, metadata
  // and creation time keep their first values, so storing a goal again with a different kind does
  // not change the kind.
  Result<Statement*> stmt = prepare_cached(
      open,
      "INSERT INTO goals(id, session_id, parent_id, kind, summary, status, metadata_json, "
      "created_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
      "ON CONFLICT(id) DO UPDATE SET status = excluded.status, summary = excluded.summary, "
      "parent_id = excluded.parent_id, updated_at_ms = excluded.updated_at_ms");
  if (!stmt) return fail(stmt.error());
  // now_ms goes only into updated_at_ms; the creation time of a new row comes from the goal
  // itself.
  if (Status bound = (*stmt)->bind_all(goal.id, session_id, goal.parent_id, goal.kind, goal.summary,
                                       goal.status, goal.metadata_json, goal.created_at_ms, now_ms);
      !bound) {
    return fail(bound.error());
  }
  Result<std::int64_t> done = (*stmt)->execute();
  if (!done) return fail(done.error());
  return {};
}

}  // namespace korvend::store
