// The JSON form in which the session routes list sessions: one object per
// stored session row, keys sorted.
//
// Works on any row type with the members of the store's session row (id,
// status, goal, created_at_ms, updated_at_ms, last_checkpoint_json), so this
// layer does not depend on the store. Pure functions.
#pragma once

#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace korvend::records {

template <class Row>
concept SessionListRow = requires(const Row& row) {
  { row.id } -> std::convertible_to<std::string>;
  { row.status } -> std::convertible_to<std::string>;
  { row.goal } -> std::convertible_to<std::optional<std::string>>;
  { row.created_at_ms } -> std::convertible_to<std::int64_t>;
  { row.updated_at_ms } -> std::convertible_to<std::int64_t>;
  { row.last_checkpoint_json } -> std::convertible_to<std::optional<std::string>>;
};

// One entry. The newest checkpoint stays the text it was stored as (a JSON
// string, not a nested object); absent goal and checkpoint are null.
template <SessionListRow Row>
nlohmann::json session_list_entry(const Row& row) {
  nlohmann::json entry = nlohmann::json::object();
  entry["id"] = row.id;
  entry["status"] = row.status;
  entry["goal"] = row.goal ? nlohmann::json(*row.goal) : nlohmann::json(nullptr);
  entry["created_at_ms"] = static_cast<std::int64_t>(row.created_at_ms);
  entry["updated_at_ms"] = static_cast<std::int64_t>(row.updated_at_ms);
  entry["last_checkpoint_json"] = row.last_checkpoint_json
                                      ? nlohmann::json(*row.last_checkpoint_json)
                                      : nlohmann::json(nullptr);
  return entry;
}

// An array with one entry per row, in the order given.
template <class Rows>
requires SessionListRow<typename Rows::value_type> nlohmann::json session_row_to_value(
    const Rows& rows) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& row : rows) list.push_back(session_list_entry(row));
  return list;
}

}  // namespace korvend::records
