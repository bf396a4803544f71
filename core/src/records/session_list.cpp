#include "core/src/records/session_list.hpp"

namespace korvend::records {

nlohmann::json session_list_entry(const SessionRow& row) {
  nlohmann::json entry = nlohmann::json::object();
  entry["id"] = row.id;
  entry["status"] = row.status;
  entry["goal"] = row.goal ? nlohmann::json(*row.goal) : nlohmann::json(nullptr);
  entry["created_at_ms"] = row.created_at_ms;
  entry["updated_at_ms"] = row.updated_at_ms;
  entry["last_checkpoint_json"] = row.last_checkpoint_json
                                      ? nlohmann::json(*row.last_checkpoint_json)
                                      : nlohmann::json(nullptr);
  return entry;
}

nlohmann::json session_row_to_value(const std::vector<SessionRow>& rows) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& row : rows) list.push_back(session_list_entry(row));
  return list;
}

}  // namespace korvend::records
