// Rows of the `goals` table. Plain values; row readers run on the thread
// that holds the store's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "daemon/src/store/columns.hpp"
#include "daemon/src/store/sqlite.hpp"
#include "daemon/src/store/store.hpp"

namespace korvend::store {

struct GoalRow {
  std::string id;
  std::optional<std::string> parent_id;
  std::string kind;
  std::string summary;
  std::string status;  // as stored; the caller maps it to a goal status
  std::optional<std::string> metadata_json;
  std::int64_t created_at_ms = 0;

  bool operator==(const GoalRow&) const = default;
};
// Columns: id, parent_id, kind, summary, status, metadata_json, created_at_ms.
inline constexpr auto kGoalColumns = row_columns<GoalRow>(
    column(0, &GoalRow::id), column(1, &GoalRow::parent_id), column(2, &GoalRow::kind),
    column(3, &GoalRow::summary), column(4, &GoalRow::status), column(5, &GoalRow::metadata_json),
    column(6, &GoalRow::created_at_ms));
Result<GoalRow> map_goal_row(const Statement& row);
Result<std::optional<GoalRow>> next_goal_row(Statement& stmt);

// The session's goals, oldest first by created_at_ms. Blocks on the store.
Result<std::vector<GoalRow>> load_session_goals(const Store& store, std::string_view session_id);

// Inserts the goal of the session, or updates the status, summary, parent id
// and update time of the goal with its id (kind, metadata and creation time
// stay as first written). Blocks on the store.
Status upsert_goal(const Store& store, std::string_view session_id, const GoalRow& goal,
                   std::int64_t now_ms);
// The same on an open store whose connection the caller holds.
Status upsert_goal(OpenStore& open, std::string_view session_id, const GoalRow& goal,
                   std::int64_t now_ms);

}  // namespace korvend::store
