// Rows the user profile is built from: tool usage statistics. Plain values;
// readers run on the thread that holds the store's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/src/error.hpp"
#include "core/src/records/profile.hpp"
#include "daemon/src/store/columns.hpp"
#include "daemon/src/store/sqlite.hpp"

namespace korvend::store {

// A stored count is never negative; a negative value reads as 0.
std::uint64_t count_from_column(std::int64_t count);

// Columns: tool_name, call count, success share.
inline constexpr auto kToolUsageColumns = row_columns<records::ToolUsageStat>(
    column(0, &records::ToolUsageStat::tool_name),
    converted<std::int64_t>(1, &records::ToolUsageStat::call_count, count_from_column),
    column(2, &records::ToolUsageStat::success_rate));
Result<records::ToolUsageStat> map_tool_usage_row(const Statement& row);
Result<std::optional<records::ToolUsageStat>> next_tool_usage_row(Statement& stmt);

}  // namespace korvend::store
