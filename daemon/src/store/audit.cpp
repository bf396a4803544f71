#include "daemon/src/store/audit.hpp"

#include <optional>
#include <utility>

#include "daemon/src/store/sqlite.hpp"

namespace korvend::store {

Result<AuditRow> map_audit_row(const Statement& row) { return read_row(row, kAuditColumns); }

Status append_audit_rows(const Store& store, std::span<AuditRow> rows,
                         const std::function<void(AuditRow&)>& seal) {
  return with_open_store(store,
                         [&](OpenStore& open) { return append_audit_rows(open, rows, seal); });
}

Status append_audit_rows(OpenStore& open, std::span<AuditRow> rows,
                         const std::function<void(AuditRow&)>& seal) {
  std::optional<Transaction> own;
  if (!open.conn.in_transaction()) {
    Result<Transaction> tx = Transaction::begin(open.conn);
    if (!tx) return fail(tx.error());
    own.emplace(std::move(*tx));
  }
  Result<Statement*> last =
      prepare_cached(open, "SELECT curr_hash FROM audit ORDER BY id DESC LIMIT 1");
  if (!last) return fail(last.error());
  Result<std::vector<std::string>> found =
      collect_rows(**last, [](const Statement& row) { return row.column_text(0); });
  if (!found) return fail(found.error());
  std::string prev_hash = found->empty() ? std::string() : std::move(found->front());

  Result<Statement*> insert =
      prepare_cached(open,
                     "INSERT INTO audit(stream, ts_ms, prev_hash, curr_hash, payload_json)\n"
                     "                 VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert) return fail(insert.error());
  for (AuditRow& row : rows) {
    row.prev_hash = std::move(prev_hash);
    seal(row);
    if (Status bound = (*insert)->bind_all(row.stream, row.ts_ms, row.prev_hash, row.curr_hash,
                                           row.payload_json);
        !bound) {
      return fail(bound.error());
    }
    if (Result<std::int64_t> inserted = (*insert)->execute(); !inserted) {
      return fail(inserted.error());
    }
    row.id = open.conn.last_insert_rowid();
    prev_hash = row.curr_hash;
  }
  return own ? own->commit() : Status();
}

Result<std::vector<AuditRow>> read_audit_page(const Store& store, std::int64_t after_id,
                                              std::int64_t limit) {
  return with_reader(store, [after_id, limit](Connection& conn) {
    Result<Statement> stmt = conn.prepare(
        "SELECT id, stream, ts_ms, prev_hash, curr_hash, payload_json\n"
        "FROM audit WHERE id > ?1 ORDER BY id ASC LIMIT ?2");
    if (!stmt) return Result<std::vector<AuditRow>>(std::unexpect, stmt.error());
    if (Status bound = stmt->bind_all(after_id, limit); !bound) {
      return Result<std::vector<AuditRow>>(std::unexpect, bound.error());
    }
    return collect_rows(*stmt, map_audit_row);
  });
}

}  // namespace korvend::store
