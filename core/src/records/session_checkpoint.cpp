/*
 * Converts a checkpoint to and from JSON text through the one json_record field table, so a field
 * added there reaches both directions.
 */
#include "core/src/records/session_checkpoint.hpp"

#include "base/src/json_writer.hpp"

namespace korvend::records {

std::string session_checkpoint_to_text(const SessionCheckpoint& checkpoint) {
  return json::compact(json::to_ordered(checkpoint));
}

json::ReadResult<SessionCheckpoint> session_checkpoint_from_text(std::string_view text) {
  return json::read<SessionCheckpoint>(text);
}

}  // namespace korvend::records
