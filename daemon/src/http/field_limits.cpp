/*
 * Checks request fields against size limits and turns the first breach into a 400 response. Each
 * check returns the same object, so calls can be chained; once breach_ is set, the rest pass
 * through without looking at their values. The order of the calls therefore decides which field is
 * reported. A caller reads breach() at the end and hands it to field_limit_refusal.
 */
#include "daemon/src/http/field_limits.hpp"

#include <fmt/format.h>

#include "base/src/json_writer.hpp"

namespace korvend::http {

// Overwrites breach_ without looking, so every check must test breach_ before it calls this, or a
// later breach would replace the first.
FieldLimits& FieldLimits::refuse(std::string_view field, std::size_t limit, std::string message) {
  breach_ = FieldBreach{std::string(field), limit, std::move(message)};
  return *this;
}

FieldLimits& FieldLimits::text(std::string_view field, std::string_view value,
                               std::size_t max_bytes) {
  // The limit itself is allowed: with 32768, a text of 32768 bytes passes and one of 32769 is
  // refused.
  if (breach_ || value.size() <= max_bytes) return *this;
  return refuse(field, max_bytes, fmt::format("{} is longer than {} bytes", field, max_bytes));
}

FieldLimits& FieldLimits::optional_text(std::string_view field,
                                        const std::optional<std::string>& value,
                                        std::size_t max_bytes) {
  return value ? text(field, *value, max_bytes) : *this;
}

FieldLimits& FieldLimits::texts(std::string_view field, const std::vector<std::string>& values,
                                std::size_t max_count, std::size_t max_bytes) {
  if (breach_) return *this;
  // The count is checked before any entry, so the reported limit is max_count for a list that is
  // too long and max_bytes for an entry that is.
  if (values.size() > max_count) {
    return refuse(field, max_count, fmt::format("{} has more than {} entries", field, max_count));
  }
  for (const std::string& value : values) {
    if (value.size() > max_bytes) {
      return refuse(field, max_bytes,
                    fmt::format("an entry of {} is longer than {} bytes", field, max_bytes));
    }
  }
  return *this;
}

FieldLimits& FieldLimits::json_text(std::string_view field, const nlohmann::json& value,
                                    std::size_t max_bytes) {
  // Testing breach_ first spares writing out the value after a breach. Quotes and escapes count
  // too: the string ab takes 4 bytes.
  if (breach_ || json::compact(value).size() <= max_bytes) return *this;
  return refuse(field, max_bytes,
                fmt::format("{} is longer than {} bytes as JSON text", field, max_bytes));
}

FieldLimits& FieldLimits::optional_json_text(std::string_view field,
                                             const std::optional<nlohmann::json>& value,
                                             std::size_t max_bytes) {
  return value ? json_text(field, *value, max_bytes) : *this;
}

Response field_limit_refusal(const FieldBreach& breach) {
  nlohmann::json body = {
      {"error", breach.message}, {"field", breach.field}, {"limit", breach.limit}, {"ok", false}};
  return Response::json_text(400, json::compact(body));
}

}  // namespace korvend::http
