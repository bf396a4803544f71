// Rows of the `behavior_insights` table: their reader, which runs on the
// thread that holds the store's connection (the one parsed column,
// `source_memory_ids_json`, falls back to an empty list), the listing and
// the nightly replacement. The operations lock the connection for their
// statements only and block; coroutines call them through the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/records/behavior_insight.hpp"
#include "daemon/src/store/columns.hpp"
#include "daemon/src/store/sqlite.hpp"
#include "daemon/src/store/store.hpp"

namespace korvend::store {

using BehaviorInsightRow = records::BehaviorInsight;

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

// Every row, newest first by created_at_ms; the first failing row fails the
// list.
Result<std::vector<BehaviorInsightRow>> list_behavior_insights(const Store& store);

// In one transaction: deletes every row whose id has the shape of a
// hyphenated UUID (the earlier nightly insights; rows with other ids stay)
// and inserts `insights` in order. All or nothing: on failure the earlier
// rows stay.
Status replace_nightly_insights(const Store& store,
                                const std::vector<BehaviorInsightRow>& insights);

}  // namespace korvend::store
