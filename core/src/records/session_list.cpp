/*
 * Turns session rows into JSON by two separate routes: a value tree built entry by entry, and text
 * appended straight to a string. Both must give the same keys and values, so a field added to one
 * has to be added to the other, at its sorted place in the text.
 */
#include "core/src/records/session_list.hpp"

#include <fmt/format.h>

#include "base/src/json_text.hpp"

namespace korvend::records {

nlohmann::json session_list_entry(const SessionRow& row) {
  nlohmann::json entry = nlohmann::json::object();
  entry["id"] = row.id;
  entry["status"] = row.status;
  // Both arms are built as JSON values, so an absent goal becomes null and is not converted to a
  // string.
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

std::string session_list_text(const std::vector<SessionRow>& rows) {
  auto text_or_null = [](std::string& out, const std::optional<std::string>& text) {
    if (text) {
      json::append_json_string(out, *text);
    } else {
      out += "null";
    }
  };
  std::string out = R"({"items":[)";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const SessionRow& row = rows[i];
    // Keys in ascending order, as the JSON writer sorts them.
    if (i > 0) out += ',';
    // Doubled braces are fmt escapes for one literal brace, so created_at_ms 5 gives
    // {"created_at_ms":5,"goal": here.
    fmt::format_to(std::back_inserter(out), R"({{"created_at_ms":{},"goal":)", row.created_at_ms);
    text_or_null(out, row.goal);
    out += R"(,"id":)";
    json::append_json_string(out, row.id);
    out += R"(,"last_checkpoint_json":)";
    text_or_null(out, row.last_checkpoint_json);
    out += R"(,"status":)";
    json::append_json_string(out, row.status);
    // The first pair of braces takes the number, the doubled one closes the row's object.
    fmt::format_to(std::back_inserter(out), R"(,"updated_at_ms":{}}})", row.updated_at_ms);
  }
  out += R"(],"ok":true})";
  return out;
}

}  // namespace korvend::records
