// Rows of the `behavior_insights` table. Plain values; readers run on the
// thread that holds the store's connection. The one parsed column,
// `source_memory_ids_json`, falls back to an empty list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "daemon/src/store/columns.hpp"
#include "daemon/src/store/sqlite.hpp"

namespace korvend::store {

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
// The stored id list, or an empty list when it is not a JSON array of strings.
std::vector<std::string> source_memory_ids_from_json(std::string ids_json);

// Columns: id, kind, label, detail, confidence, source_memory_ids_json,
// created_at_ms.
inline constexpr auto kBehaviorInsightColumns = row_columns<BehaviorInsightRow>(
    column(0, &BehaviorInsightRow::id), column(1, &BehaviorInsightRow::kind),
    column(2, &BehaviorInsightRow::label), column(3, &BehaviorInsightRow::detail),
    column(4, &BehaviorInsightRow::confidence),
    converted<std::string>(5, &BehaviorInsightRow::source_memory_ids, source_memory_ids_from_json),
    column(6, &BehaviorInsightRow::created_at_ms));
Result<BehaviorInsightRow> map_behavior_insight_row(const Statement& row);
Result<std::optional<BehaviorInsightRow>> next_behavior_insight_row(Statement& stmt);

}  // namespace korvend::store
