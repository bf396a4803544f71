// Rows of the `briefs` table: their reader, which runs on the thread that
// holds the store's connection, and the operations, which lock the
// connection for one statement (the list until all its rows are read) and
// block; coroutines call them through the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/eval/decision_brief.hpp"
#include "daemon/src/store/columns.hpp"
#include "daemon/src/store/sqlite.hpp"
#include "daemon/src/store/store.hpp"

namespace korvend::store {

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
inline constexpr auto kBriefColumns = row_columns<BriefRow>(
    column(0, &BriefRow::id), column(1, &BriefRow::status), column(2, &BriefRow::intent_symbol),
    column(3, &BriefRow::origin), column(4, &BriefRow::stance), column(5, &BriefRow::confidence),
    column(6, &BriefRow::brief_json), column(7, &BriefRow::created_at_ms),
    column(8, &BriefRow::updated_at_ms));
Result<BriefRow> map_brief_row(const Statement& row);
Result<std::optional<BriefRow>> next_brief_row(Statement& stmt);

// Writes a brief posted at `now_ms`. A new row is open and created at
// `now_ms`; an existing row takes the document and its copied columns and
// the update time, and keeps its status and creation time.
Status upsert_brief(const Store& store, const eval::DecisionBriefColumns& columns,
                    std::string_view brief_json, std::int64_t now_ms);

// The rows whose status equals `status` (all rows without one), newest first
// by created_at_ms. Any row that cannot be read fails the whole list.
Result<std::vector<BriefRow>> list_brief_rows(const Store& store,
                                              std::optional<std::string_view> status);

// The row with this id, or none.
Result<std::optional<BriefRow>> find_brief_row(const Store& store, std::string_view id);

// Sets the status and the update time of the row; false when no row has this
// id.
Result<bool> set_brief_status(const Store& store, std::string_view id, std::string_view status,
                              std::int64_t now_ms);

}  // namespace korvend::store
