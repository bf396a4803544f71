// One stored session as the session lists show it, and its JSON form: one
// object per row, keys sorted. Pure functions.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace korvend::records {

// One row of the session lists, as the store reads it.
struct SessionRow {
  std::string id;
  std::string status;
  std::optional<std::string> goal;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  // checkpoint_json of the session's newest checkpoint, as stored.
  std::optional<std::string> last_checkpoint_json;

  bool operator==(const SessionRow&) const = default;
};

// One entry. The newest checkpoint stays the text it was stored as (a JSON
// string, not a nested object); absent goal and checkpoint are null.
nlohmann::json session_list_entry(const SessionRow& row);

// An array with one entry per row, in the order given.
nlohmann::json session_row_to_value(const std::vector<SessionRow>& rows);

// The session lists' answer, {"items": [...], "ok": true}, written straight
// as compact JSON text: the same bytes as json::compact of that value,
// without building it first (a list of hundreds of rows is answered often).
std::string session_list_text(const std::vector<SessionRow>& rows);

}  // namespace korvend::records
