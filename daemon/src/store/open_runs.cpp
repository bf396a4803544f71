/*
 * Keeps a row in open_runs for each run from open_run until close_run deletes it. The id that
 * open_run returns is the key the later calls need: owe_run_record replaces the row's JSON under
 * it, and close_run removes the row. list_open_runs reads back whatever rows of one kind remain,
 * in id order. Each function works on the connection its caller passes in.
 */
#include "daemon/src/store/open_runs.hpp"

#include <utility>

#include "base/src/json_reader.hpp"
#include "base/src/json_writer.hpp"

namespace korvend::store {

Result<std::int64_t> open_run(Connection& conn, std::string_view kind, std::string_view run_id,
                              std::int64_t started_at_ms, const nlohmann::json& record) {
  Result<std::int64_t> inserted = conn.execute(
      "INSERT INTO open_runs (kind, run_id, started_at_ms, record_json) VALUES (?1, ?2, ?3, ?4)",
      kind, run_id, started_at_ms, json::compact(record));
  if (!inserted) return fail(inserted.error());
  // SQLite keeps this value per connection, so it has to be read before anything else inserts on
  // the same one.
  return conn.last_insert_rowid();
}

Status owe_run_record(Connection& conn, std::int64_t id, const nlohmann::json& record) {
  // The parameters are numbered, so the id binds to ?1 and the record to ?2 although ?2 comes
  // first in the SQL. An id with no row changes nothing and still returns success.
  Result<std::int64_t> updated = conn.execute("UPDATE open_runs SET record_json = ?2 WHERE id = ?1",
                                              id, json::compact(record));
  if (!updated) return fail(updated.error());
  return {};
}

Status close_run(Connection& conn, std::int64_t id) {
  Result<std::int64_t> dropped = conn.execute("DELETE FROM open_runs WHERE id = ?1", id);
  if (!dropped) return fail(dropped.error());
  return {};
}

Result<std::vector<OpenRun>> list_open_runs(Connection& conn, std::string_view kind) {
  Result<Statement> stmt = conn.prepare(
      "SELECT id, kind, run_id, started_at_ms, record_json FROM open_runs WHERE kind = ?1 "
      "ORDER BY id");
  if (!stmt) return fail(stmt.error());
  if (Status bound = stmt->bind_all(kind); !bound) return fail(bound.error());
  return collect_rows(*stmt, [](const Statement& row) -> Result<OpenRun> {
    Result<std::int64_t> id = row.column_integer(0);
    if (!id) return fail(id.error());
    Result<std::string> kind = row.column_text(1);
    if (!kind) return fail(kind.error());
    Result<std::string> run_id = row.column_text(2);
    if (!run_id) return fail(run_id.error());
    Result<std::int64_t> started = row.column_integer(3);
    if (!started) return fail(started.error());
    Result<std::string> text = row.column_text(4);
    if (!text) return fail(text.error());
    json::ReadResult<nlohmann::json> record = json::parse(*text);
    // Text that does not parse is kept as a JSON string instead of failing the row: a stored {"a":
    // comes back as a string holding those characters. Callers must therefore check the record's
    // type before reading fields from it.
    return OpenRun{*id, std::move(*kind), std::move(*run_id), *started,
                   record ? std::move(*record) : nlohmann::json(std::move(*text))};
  });
}

}  // namespace korvend::store
