/*
 * Reads tool statistics, the session span and the profile text from the store, and writes the
 * profile row. The tool list is aggregated in SQL and mapped row by row through kToolUsageColumns,
 * which in turn calls count_from_column. The session span and the profile lookup step their
 * statement once by hand and pass the first error on to the caller.
 */
#include "daemon/src/store/profiles.hpp"

namespace korvend::store {

std::uint64_t count_from_column(std::int64_t count) {
  // The sign is tested before the cast, since -1 would otherwise turn into 18446744073709551615.
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

Result<records::ToolUsageStat> map_tool_usage_row(const Statement& row) {
  return read_row(row, kToolUsageColumns);
}

Result<std::optional<records::ToolUsageStat>> next_tool_usage_row(Statement& stmt) {
  return next_row(stmt, map_tool_usage_row);
}

Result<std::vector<records::ToolUsageStat>> list_tool_usage(const Store& store) {
  // The factor 1.0 is applied before the division and makes it a floating-point one: 3 good calls
  // out of 4 give 0.75, where integers would give 0. A group has at least one row, so the divisor
  // is never 0.
  return collect_statement(store,
                           "SELECT tool_name,\n"
                           "                        COUNT(*),\n"
                           "                        SUM(CASE WHEN status='ok' THEN 1 ELSE 0 END) "
                           "* 1.0 / COUNT(*)\n"
                           "                 FROM tool_calls\n"
                           "                 GROUP BY tool_name\n"
                           "                 ORDER BY COUNT(*) DESC\n"
                           "                 LIMIT 10",
                           map_tool_usage_row);
}

Result<dashboard::SessionSpan> session_span(const Store& store) {
  return with_connection(store, [](Connection& conn) -> Result<dashboard::SessionSpan> {
    Result<Statement> stmt = conn.prepare("SELECT COUNT(*), MIN(created_at_ms) FROM sessions");
    if (!stmt) return fail(stmt.error());
    Result<bool> row = stmt->step();
    if (!row) return fail(row.error());
    // An aggregate without GROUP BY gives one row even for an empty table, so an empty table does
    // not end up here but fails at the earliest time below.
    if (!*row) return fail("the session count gave no row");
    Result<std::int64_t> count = stmt->column_integer(0);
    if (!count) return fail(count.error());
    Result<std::int64_t> earliest = stmt->column_integer(1);
    if (!earliest) return fail(earliest.error());
    return dashboard::SessionSpan{.count = *count, .earliest_ms = *earliest};
  });
}

Status upsert_user_profile(const Store& store, std::string_view id, std::string_view profile_json,
                           std::int64_t updated_at_ms) {
  Result<std::int64_t> done =
      execute_statement(store,
                        "INSERT INTO user_profiles(id, profile_json, version, updated_at_ms)\n"
                        "                 VALUES (?1, ?2, 1, ?3)\n"
                        "                 ON CONFLICT(id) DO UPDATE SET\n"
                        "                     profile_json = excluded.profile_json,\n"
                        "                     updated_at_ms = excluded.updated_at_ms",
                        id, profile_json, updated_at_ms);
  if (!done) return fail(done.error());
  return {};
}

Result<std::optional<std::string>> find_user_profile_json(const Store& store, std::string_view id) {
  return with_connection(store, [id](Connection& conn) -> Result<std::optional<std::string>> {
    Result<Statement> stmt = conn.prepare("SELECT profile_json FROM user_profiles WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    if (Status bound = stmt->bind(1, id); !bound) return fail(bound.error());
    Result<bool> row = stmt->step();
    if (!row) return fail(row.error());
    // No row is a normal answer and must stay distinct from a failed read.
    if (!*row) return std::optional<std::string>();
    Result<std::string> text = stmt->column_text(0);
    if (!text) return fail(text.error());
    // The text is an owning string, so it can outlive the statement, which ends with this lambda.
    return std::optional<std::string>(std::move(*text));
  });
}

}  // namespace korvend::store
