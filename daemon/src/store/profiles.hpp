// The user profile's rows: the stored profile text of `user_profiles`, and
// what the profile is derived from in other tables (tool usage statistics
// of `tool_calls`, the span of `sessions`). Readers run on the thread that
// holds the store's connection; the operations lock the connection for one
// statement and block, so coroutines call them through the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/dashboard/user_profile.hpp"
#include "core/src/records/profile.hpp"
#include "daemon/src/store/columns.hpp"
#include "daemon/src/store/sqlite.hpp"
#include "daemon/src/store/store.hpp"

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

// The ten most called tools of `tool_calls`, most called first, each with
// its share of calls whose status is "ok".
Result<std::vector<records::ToolUsageStat>> list_tool_usage(const Store& store);

// The number of sessions and their earliest created_at_ms. An empty table
// fails: its earliest time is NULL.
Result<dashboard::SessionSpan> session_span(const Store& store);

// Inserts the profile row `id` with version 1, or replaces the text and the
// time of the existing row, which keeps its version.
Status upsert_user_profile(const Store& store, std::string_view id, std::string_view profile_json,
                           std::int64_t updated_at_ms);

// The stored text of the profile row `id`, or none when there is no row.
Result<std::optional<std::string>> find_user_profile_json(const Store& store, std::string_view id);

}  // namespace korvend::store
