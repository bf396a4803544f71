/*
 * Keeps owed effects as rows of the outbox table: a row is inserted with its payload as compact
 * JSON, listed in id order, marked or unmarked while the effect is carried out, and deleted at the
 * end. Each function runs one statement on the caller's connection and begins no transaction, so
 * the caller decides what commits with it.
 */
#include "daemon/src/store/outbox.hpp"

#include <utility>

#include "base/src/json_reader.hpp"
#include "base/src/json_writer.hpp"

namespace korvend::store {

Status owe_effect(Connection& conn, std::string_view kind, const nlohmann::json& payload,
                  std::int64_t now_ms) {
  Result<std::int64_t> inserted =
      conn.execute("INSERT INTO outbox (kind, payload_json, created_at_ms) VALUES (?1, ?2, ?3)",
                   kind, json::compact(payload), now_ms);
  if (!inserted) return fail(inserted.error());
  return {};
}

Result<std::vector<OwedEffect>> list_owed_effects(Connection& conn) {
  Result<Statement> stmt = conn.prepare(
      "SELECT id, kind, payload_json, created_at_ms, under_way FROM outbox ORDER BY id");
  if (!stmt) return fail(stmt.error());
  return collect_rows(*stmt, [](const Statement& row) -> Result<OwedEffect> {
    Result<std::int64_t> id = row.column_integer(0);
    if (!id) return fail(id.error());
    Result<std::string> kind = row.column_text(1);
    if (!kind) return fail(kind.error());
    Result<std::string> text = row.column_text(2);
    if (!text) return fail(text.error());
    Result<std::int64_t> created = row.column_integer(3);
    if (!created) return fail(created.error());
    Result<std::optional<std::string>> under_way = row.column_optional_text(4);
    if (!under_way) return fail(under_way.error());
    // The text is moved from only when the parse failed; then it becomes a JSON string, and the
    // bad payload does not fail the row.
    json::ReadResult<nlohmann::json> payload = json::parse(*text);
    return OwedEffect{*id, std::move(*kind),
                      payload ? std::move(*payload) : nlohmann::json(std::move(*text)), *created,
                      std::move(*under_way)};
  });
}

Status drop_owed_effect(Connection& conn, std::int64_t id) {
  // An id without a row deletes nothing and still succeeds, so a drop can be repeated.
  Result<std::int64_t> dropped = conn.execute("DELETE FROM outbox WHERE id = ?1", id);
  if (!dropped) return fail(dropped.error());
  return {};
}

Status mark_owed_effect_under_way(Connection& conn, std::int64_t id,
                                  const std::optional<std::string>& fingerprint) {
  // The test is for presence: an empty fingerprint still sets a mark. The id is ?2 in the first
  // statement and ?1 in the second.
  Result<std::int64_t> marked =
      fingerprint ? conn.execute("UPDATE outbox SET under_way = ?1 WHERE id = ?2", *fingerprint, id)
                  : conn.execute("UPDATE outbox SET under_way = NULL WHERE id = ?1", id);
  if (!marked) return fail(marked.error());
  return {};
}

}  // namespace korvend::store
