/*
 * Turns the current row of a prepared statement into a plain record, with a map function and a
 * next function for each record type. A next function hands its statement and the matching map
 * function to next_row; the result is a record, an empty optional at the end of the rows, or an
 * error. Inside a map function every column passes through take, so the first failing column
 * returns its error and the half-filled record is dropped. The indexes follow the select list, so
 * reordering a query's columns means changing the indexes here too.
 */
#include "daemon/src/store/rows.hpp"

#include "base/src/json_record.hpp"

namespace korvend::store {
namespace {

// Reads one column into `out`; the first failing column ends the row.
template <class T>
Status take(Result<T> column, T& out) {
  // On failure `out` keeps its earlier value, and the column's own error is moved on to the
  // caller.
  if (!column) return fail(std::move(column.error()));
  out = std::move(*column);
  return {};
}

}  // namespace

Result<records::ToolUsageStat> map_tool_usage_row(const Statement& row) {
  records::ToolUsageStat out;
  // SQLite integers are signed 64-bit, so the count is read into a signed local and converted only
  // after the check below; casting -1 directly would give 18446744073709551615.
  std::int64_t count = 0;
  if (Status s = take(row.column_text(0), out.tool_name); !s) return fail(s.error());
  if (Status s = take(row.column_integer(1), count); !s) return fail(s.error());
  if (Status s = take(row.column_real(2), out.success_rate); !s) return fail(s.error());
  // A count is never negative; a negative stored value reads as none.
  out.call_count = count < 0 ? 0 : static_cast<std::uint64_t>(count);
  return out;
}

Result<std::optional<records::ToolUsageStat>> next_tool_usage_row(Statement& stmt) {
  return next_row(stmt, map_tool_usage_row);
}

Result<CheckpointRow> map_checkpoint_row(const Statement& row) {
  CheckpointRow out;
  // A REAL value such as 1.5 fails the row here instead of being rounded.
  if (Status s = take(row.column_integer(0), out.ts_ms); !s) return fail(s.error());
  if (Status s = take(row.column_text(1), out.checkpoint_json); !s) return fail(s.error());
  return out;
}

Result<std::optional<CheckpointRow>> next_checkpoint_row(Statement& stmt) {
  return next_row(stmt, map_checkpoint_row);
}

Result<DashboardAlertRow> map_dashboard_alert_row(const Statement& row) {
  DashboardAlertRow out;
  if (Status s = take(row.column_text(0), out.id); !s) return fail(s.error());
  if (Status s = take(row.column_text(1), out.category); !s) return fail(s.error());
  if (Status s = take(row.column_text(2), out.severity); !s) return fail(s.error());
  if (Status s = take(row.column_text(3), out.title); !s) return fail(s.error());
  if (Status s = take(row.column_text(4), out.detail); !s) return fail(s.error());
  // NULL reads as nullopt here, while a NULL in one of the text columns above fails the row.
  if (Status s = take(row.column_optional_text(5), out.symbol); !s) return fail(s.error());
  // Nonzero reads as true, so a stored 2 is true; a value beyond 32 bits, such as 4294967296, is
  // an error.
  if (Status s = take(row.column_flag(6), out.acknowledged); !s) return fail(s.error());
  if (Status s = take(row.column_integer(7), out.created_at_ms); !s) return fail(s.error());
  return out;
}

Result<std::optional<DashboardAlertRow>> next_dashboard_alert_row(Statement& stmt) {
  return next_row(stmt, map_dashboard_alert_row);
}

Result<BriefRow> map_brief_row(const Statement& row) {
  BriefRow out;
  if (Status s = take(row.column_text(0), out.id); !s) return fail(s.error());
  if (Status s = take(row.column_text(1), out.status); !s) return fail(s.error());
  if (Status s = take(row.column_optional_text(2), out.intent_symbol); !s) return fail(s.error());
  if (Status s = take(row.column_optional_text(3), out.origin); !s) return fail(s.error());
  if (Status s = take(row.column_optional_text(4), out.stance); !s) return fail(s.error());
  // NULL gives nullopt, but TEXT such as '0.5' is not converted and fails the row.
  if (Status s = take(row.column_optional_real(5), out.confidence); !s) return fail(s.error());
  if (Status s = take(row.column_text(6), out.brief_json); !s) return fail(s.error());
  if (Status s = take(row.column_integer(7), out.created_at_ms); !s) return fail(s.error());
  if (Status s = take(row.column_integer(8), out.updated_at_ms); !s) return fail(s.error());
  return out;
}

Result<std::optional<BriefRow>> next_brief_row(Statement& stmt) {
  return next_row(stmt, map_brief_row);
}

Result<BehaviorInsightRow> map_behavior_insight_row(const Statement& row) {
  BehaviorInsightRow out;
  // Holds the column's text until it is parsed, since the record keeps only the parsed list.
  std::string ids_json;
  if (Status s = take(row.column_text(0), out.id); !s) return fail(s.error());
  if (Status s = take(row.column_text(1), out.kind); !s) return fail(s.error());
  if (Status s = take(row.column_text(2), out.label); !s) return fail(s.error());
  if (Status s = take(row.column_text(3), out.detail); !s) return fail(s.error());
  if (Status s = take(row.column_real(4), out.confidence); !s) return fail(s.error());
  // A NULL here still fails the row; the fallback below covers only text that was read but does
  // not parse.
  if (Status s = take(row.column_text(5), ids_json); !s) return fail(s.error());
  if (Status s = take(row.column_integer(6), out.created_at_ms); !s) return fail(s.error());
  // Both "[1,2]" and "not json" end as an empty list, so a caller can't tell them from a stored
  // "[]".
  out.source_memory_ids =
      value_or_default(json::read<std::vector<std::string>>(ids_json), std::vector<std::string>{});
  return out;
}

Result<std::optional<BehaviorInsightRow>> next_behavior_insight_row(Statement& stmt) {
  return next_row(stmt, map_behavior_insight_row);
}

Result<SessionEventRow> map_session_event_row(const Statement& row) {
  SessionEventRow out;
  // A TEXT '1' is not converted to an integer; it fails the row.
  if (Status s = take(row.column_integer(0), out.seq); !s) return fail(s.error());
  if (Status s = take(row.column_integer(1), out.ts_ms); !s) return fail(s.error());
  if (Status s = take(row.column_text(2), out.event_json); !s) return fail(s.error());
  return out;
}

Result<std::optional<SessionEventRow>> next_session_event_row(Statement& stmt) {
  return next_row(stmt, map_session_event_row);
}

Result<GoalRow> map_goal_row(const Statement& row) {
  GoalRow out;
  if (Status s = take(row.column_text(0), out.id); !s) return fail(s.error());
  if (Status s = take(row.column_optional_text(1), out.parent_id); !s) return fail(s.error());
  if (Status s = take(row.column_text(2), out.kind); !s) return fail(s.error());
  if (Status s = take(row.column_text(3), out.summary); !s) return fail(s.error());
  // Any text passes here, so an unknown status does not fail the list at this level.
  if (Status s = take(row.column_text(4), out.status); !s) return fail(s.error());
  if (Status s = take(row.column_optional_text(5), out.metadata_json); !s) return fail(s.error());
  if (Status s = take(row.column_integer(6), out.created_at_ms); !s) return fail(s.error());
  return out;
}

Result<std::optional<GoalRow>> next_goal_row(Statement& stmt) {
  return next_row(stmt, map_goal_row);
}

}  // namespace korvend::store
