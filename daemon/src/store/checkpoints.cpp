#include "daemon/src/store/checkpoints.hpp"

namespace korvend::store {

Result<CheckpointRow> map_checkpoint_row(const Statement& row) {
  return read_row(row, kCheckpointColumns);
}

Result<std::optional<CheckpointRow>> next_checkpoint_row(Statement& stmt) {
  return next_row(stmt, map_checkpoint_row);
}

}  // namespace korvend::store
