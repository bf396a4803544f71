// Row readers of the store's remaining queries: tool usage, checkpoints,
// dashboard alerts, briefs, behaviour insights, stored session events and
// goals. Each reader takes the columns of the current row by position, in the
// order of its query's select list, and converts them with the column kinds
// of sqlite.hpp; a wrong stored type fails the row (and with it the whole
// list). JSON text columns are kept as text unless stated; the one parsed
// column (`source_memory_ids_json`) falls back to an empty list.
//
// The records are plain values. The readers keep no state between rows and
// run on the thread that holds the store's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/json_error.hpp"
#include "core/src/records/profile.hpp"
#include "daemon/src/store/sqlite.hpp"

namespace korvend::store {

// The parsed value, or `fallback` when parsing failed (the error is dropped).
template <class T>
T value_or_default(json::ReadResult<T> parsed, T fallback) {
  if (!parsed) return fallback;
  return std::move(*parsed);
}

// Columns: tool_name, call count, success share.
Result<records::ToolUsageStat> map_tool_usage_row(const Statement& row);
Result<std::optional<records::ToolUsageStat>> next_tool_usage_row(Statement& stmt);

struct CheckpointRow {
  std::int64_t ts_ms = 0;
  std::string checkpoint_json;  // as stored; read as a session checkpoint by the caller

  bool operator==(const CheckpointRow&) const = default;
};
// Columns: ts_ms, checkpoint_json.
Result<CheckpointRow> map_checkpoint_row(const Statement& row);
Result<std::optional<CheckpointRow>> next_checkpoint_row(Statement& stmt);

struct DashboardAlertRow {
  std::string id;
  std::string category;
  std::string severity;
  std::string title;
  std::string detail;
  std::optional<std::string> symbol;
  bool acknowledged = false;
  std::int64_t created_at_ms = 0;

  bool operator==(const DashboardAlertRow&) const = default;
};
// Columns: id, category, severity, title, detail, symbol, acknowledged,
// created_at_ms.
Result<DashboardAlertRow> map_dashboard_alert_row(const Statement& row);
Result<std::optional<DashboardAlertRow>> next_dashboard_alert_row(Statement& stmt);

struct BriefRow {
  std::string id;
  std::string status;
  std::optional<std::string> intent_symbol;
  std::optional<std::string> origin;
  std::optional<std::string> stance;
  std::optional<double> confidence;
  std::string brief_json;  // as stored
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;

  bool operator==(const BriefRow&) const = default;
};
// Columns: id, status, intent_symbol, origin, stance, confidence, brief_json,
// created_at_ms, updated_at_ms. Serves the brief list and the lookup by id.
Result<BriefRow> map_brief_row(const Statement& row);
Result<std::optional<BriefRow>> next_brief_row(Statement& stmt);

struct BehaviorInsightRow {
  std::string id;
  std::string kind;
  std::string label;
  std::string detail;
  double confidence = 0.0;
  // Empty when the stored text is not a JSON array of strings.
  std::vector<std::string> source_memory_ids;
  std::int64_t created_at_ms = 0;

  bool operator==(const BehaviorInsightRow&) const = default;
};
// Columns: id, kind, label, detail, confidence, source_memory_ids_json,
// created_at_ms.
Result<BehaviorInsightRow> map_behavior_insight_row(const Statement& row);
Result<std::optional<BehaviorInsightRow>> next_behavior_insight_row(Statement& stmt);

struct SessionEventRow {
  std::int64_t seq = 0;
  std::int64_t ts_ms = 0;
  std::string event_json;  // as stored

  bool operator==(const SessionEventRow&) const = default;
};
// Columns: seq, ts_ms, event_json.
Result<SessionEventRow> map_session_event_row(const Statement& row);
Result<std::optional<SessionEventRow>> next_session_event_row(Statement& stmt);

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
Result<GoalRow> map_goal_row(const Statement& row);
Result<std::optional<GoalRow>> next_goal_row(Statement& stmt);

}  // namespace korvend::store
