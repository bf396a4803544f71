// Rows of the `checkpoints` table: the compacted state of a session, newest
// last. The row is a plain value; readers run on the thread that holds the
// store's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "daemon/src/store/columns.hpp"
#include "daemon/src/store/sqlite.hpp"
#include "daemon/src/store/store.hpp"

namespace korvend::store {

struct CheckpointRow {
  std::int64_t ts_ms = 0;
  std::string checkpoint_json;  // as stored; read as a session checkpoint by the caller

  bool operator==(const CheckpointRow&) const = default;
};
// Columns: ts_ms, checkpoint_json.
inline constexpr auto kCheckpointColumns = row_columns<CheckpointRow>(
    column(0, &CheckpointRow::ts_ms), column(1, &CheckpointRow::checkpoint_json));
Result<CheckpointRow> map_checkpoint_row(const Statement& row);
Result<std::optional<CheckpointRow>> next_checkpoint_row(Statement& stmt);

// The session's checkpoints, oldest first. Blocks on the store.
Result<std::vector<CheckpointRow>> load_session_checkpoints(const Store& store,
                                                            std::string_view session_id);

// Appends one checkpoint of the session. Blocks on the store.
Status insert_checkpoint(const Store& store, std::string_view session_id, std::int64_t ts_ms,
                         std::string_view checkpoint_json);
// The same on an open store whose connection the caller holds.
Status insert_checkpoint(OpenStore& open, std::string_view session_id, std::int64_t ts_ms,
                         std::string_view checkpoint_json);

}  // namespace korvend::store
