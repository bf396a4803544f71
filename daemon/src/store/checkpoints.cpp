/*
 * Reads and appends the checkpoints of a session. Loading goes through the column table of the
 * header, and the insert has two forms: one opens the store and calls the other, which does the
 * work on a store already open.
 */
#include "daemon/src/store/checkpoints.hpp"

namespace korvend::store {

Result<CheckpointRow> map_checkpoint_row(const Statement& row) {
  return read_row(row, kCheckpointColumns);
}

Result<std::optional<CheckpointRow>> next_checkpoint_row(Statement& stmt) {
  return next_row(stmt, map_checkpoint_row);
}

Result<std::vector<CheckpointRow>> load_session_checkpoints(const Store& store,
                                                            std::string_view session_id) {
  // The select list has to match kCheckpointColumns: ts_ms at 0, checkpoint_json at 1. Rows with
  // the same ts_ms come in no set order.
  return collect_statement(store,
                           "SELECT ts_ms, checkpoint_json FROM checkpoints WHERE session_id = ?1 "
                           "ORDER BY ts_ms ASC",
                           map_checkpoint_row, session_id);
}

Status insert_checkpoint(const Store& store, std::string_view session_id, std::int64_t ts_ms,
                         std::string_view checkpoint_json) {
  return with_open_store(store, [&](OpenStore& open) {
    return insert_checkpoint(open, session_id, ts_ms, checkpoint_json);
  });
}

Status insert_checkpoint(OpenStore& open, std::string_view session_id, std::int64_t ts_ms,
                         std::string_view checkpoint_json) {
  // There is no conflict clause, so an earlier checkpoint is never replaced by this statement.
  Result<Statement*> stmt = prepare_cached(
      open, "INSERT INTO checkpoints(session_id, ts_ms, checkpoint_json) VALUES (?1, ?2, ?3)");
  if (!stmt) return fail(stmt.error());
  if (Status bound = (*stmt)->bind_all(session_id, ts_ms, checkpoint_json); !bound) {
    return fail(bound.error());
  }
  Result<std::int64_t> done = (*stmt)->execute();
  if (!done) return fail(done.error());
  return {};
}

}  // namespace korvend::store
