#include "daemon/src/store/profiles.hpp"

namespace korvend::store {

std::uint64_t count_from_column(std::int64_t count) {
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

Result<records::ToolUsageStat> map_tool_usage_row(const Statement& row) {
  return read_row(row, kToolUsageColumns);
}

Result<std::optional<records::ToolUsageStat>> next_tool_usage_row(Statement& stmt) {
  return next_row(stmt, map_tool_usage_row);
}

}  // namespace korvend::store
