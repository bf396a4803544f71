// Size limits on the fields of request bodies. A route that takes free text
// (a goal, a question, a memory's content) or lists of names checks them
// against the limits of its subsystem before any work starts, so one request
// cannot make the daemon keep, copy and journal megabytes of text. The first
// field over its limit is refused with 400 and a JSON body:
//   {"error":"goal is longer than 32768 bytes","field":"goal","limit":32768,"ok":false}
// Lengths are counted in bytes of the UTF-8 text.
//
// Plain values; thread-compatible.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/src/http/message.hpp"

namespace korvend::http {

// A field over its limit: its name, the limit and the refusal's text.
struct FieldBreach {
  std::string field;
  std::size_t limit = 0;
  std::string message;
};

// Checks fields one after another and keeps the first breach; later checks
// after a breach do nothing.
class FieldLimits {
 public:
  // A string of at most `max_bytes` bytes.
  FieldLimits& text(std::string_view field, std::string_view value, std::size_t max_bytes);
  // As text(), when the value is present.
  FieldLimits& optional_text(std::string_view field, const std::optional<std::string>& value,
                             std::size_t max_bytes);
  // At most `max_count` strings, each of at most `max_bytes` bytes.
  FieldLimits& texts(std::string_view field, const std::vector<std::string>& values,
                     std::size_t max_count, std::size_t max_bytes);
  // A JSON value whose compact text has at most `max_bytes` bytes.
  FieldLimits& json_text(std::string_view field, const nlohmann::json& value,
                         std::size_t max_bytes);
  // As json_text(), when the value is present.
  FieldLimits& optional_json_text(std::string_view field,
                                  const std::optional<nlohmann::json>& value,
                                  std::size_t max_bytes);

  const std::optional<FieldBreach>& breach() const { return breach_; }

 private:
  FieldLimits& refuse(std::string_view field, std::size_t limit, std::string message);

  std::optional<FieldBreach> breach_;
};

// 400 {"error": message, "field": field, "limit": limit, "ok": false}.
Response field_limit_refusal(const FieldBreach& breach);

}  // namespace korvend::http
