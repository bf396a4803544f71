// Rows of the `briefs` table. Plain values; readers run on the thread that
// holds the store's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/src/error.hpp"
#include "daemon/src/store/columns.hpp"
#include "daemon/src/store/sqlite.hpp"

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

}  // namespace korvend::store
