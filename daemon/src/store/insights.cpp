#include "daemon/src/store/insights.hpp"

#include "base/src/json_record.hpp"

namespace korvend::store {

std::vector<std::string> source_memory_ids_from_json(std::string ids_json) {
  json::ReadResult<std::vector<std::string>> ids = json::read<std::vector<std::string>>(ids_json);
  return ids ? std::move(*ids) : std::vector<std::string>{};
}

Result<BehaviorInsightRow> map_behavior_insight_row(const Statement& row) {
  return read_row(row, kBehaviorInsightColumns);
}

Result<std::optional<BehaviorInsightRow>> next_behavior_insight_row(Statement& stmt) {
  return next_row(stmt, map_behavior_insight_row);
}

}  // namespace korvend::store
