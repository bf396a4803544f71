/*
 * Keeps decision briefs in one table, keyed by id. Writing a brief again refreshes its content but
 * leaves its creation time, and any status other than 'open', as stored; set_brief_status changes
 * a status whatever it was before. The list and the single lookup share one SELECT prefix and one
 * row reader.
 */
#include "daemon/src/store/briefs.hpp"

namespace korvend::store {

namespace {

// The trailing space matters: callers append their WHERE clause directly.
constexpr char kBriefSelect[] =
    "SELECT id, status, intent_symbol, origin, stance, confidence, brief_json, created_at_ms, "
    "updated_at_ms FROM briefs ";

}  // namespace

Result<BriefRow> map_brief_row(const Statement& row) { return read_row(row, kBriefColumns); }

Result<std::optional<BriefRow>> next_brief_row(Statement& stmt) {
  return next_row(stmt, map_brief_row);
}

// In the conflict branch, briefs is the stored row and excluded the one just offered. A brief
// written at 100, given another status at 200 and written again at 300 keeps that status and
// created_at_ms 100, while its content is replaced and updated_at_ms becomes 300.
Status upsert_brief(const Store& store, const eval::DecisionBriefColumns& columns,
                    std::string_view brief_json, std::int64_t now_ms) {
  Result<std::int64_t> done = execute_statement(
      store,
      "INSERT INTO briefs (id, status, intent_symbol, origin, stance, confidence, brief_json, "
      "created_at_ms, updated_at_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
      "ON CONFLICT(id) DO UPDATE SET "
      "status = CASE WHEN briefs.status = 'open' THEN excluded.status ELSE briefs.status END, "
      "intent_symbol = excluded.intent_symbol, "
      "origin = excluded.origin, "
      "stance = excluded.stance, "
      "confidence = excluded.confidence, "
      "brief_json = excluded.brief_json, "
      "created_at_ms = briefs.created_at_ms, "
      "updated_at_ms = excluded.updated_at_ms",
      columns.id, eval::kOpenBriefStatus, columns.intent_symbol, columns.origin, columns.stance,
      columns.confidence, brief_json, now_ms, now_ms);
  if (!done) return fail(done.error());
  return {};
}

// Without a status, ?1 is NULL and the first test lets every row through.
Result<std::vector<BriefRow>> list_brief_rows(const Store& store,
                                              std::optional<std::string_view> status) {
  return collect_statement(
      store,
      std::string(kBriefSelect) + "WHERE (?1 IS NULL OR status = ?1) ORDER BY created_at_ms DESC",
      map_brief_row, status);
}

// The upsert's ON CONFLICT(id) needs id to be unique, so reading one row is enough.
Result<std::optional<BriefRow>> find_brief_row(const Store& store, std::string_view id) {
  return with_connection(store, [id](Connection& conn) -> Result<std::optional<BriefRow>> {
    Result<Statement> stmt = conn.prepare(std::string(kBriefSelect) + "WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    if (Status bound = stmt->bind(1, id); !bound) return fail(bound.error());
    return next_brief_row(*stmt);
  });
}

// The old status is not tested, so setting the same status again still moves updated_at_ms and
// returns true; false means no brief has this id.
Result<bool> set_brief_status(const Store& store, std::string_view id, std::string_view status,
                              std::int64_t now_ms) {
  Result<std::int64_t> changed = execute_statement(
      store, "UPDATE briefs SET status = ?1, updated_at_ms = ?2 WHERE id = ?3", status, now_ms, id);
  if (!changed) return fail(changed.error());
  return *changed > 0;
}

}  // namespace korvend::store
