/*
 * Turns a profile's authentication mode and key into headers, matching the mode without regard to
 * case or surrounding blanks and failing on the first problem, so no partial list is returned.
 */
#include "core/src/llm/auth_headers.hpp"

#include <string>

#include "base/src/text.hpp"

namespace korvend::llm {

Result<net::HttpHeaders> build_auth_headers(const LlmConfig& config) {
  std::string mode = text::ascii_lowercase(text::trim(config.auth_mode));
  std::string_view key = text::trim(config.api_key);
  net::HttpHeaders headers;
  auto add = [&](std::string name, std::string value) -> Status {
    // Checked before the value is stored, so a key with a line break inside never becomes a
    // header.
    if (!net::is_valid_header_value(value)) return fail("failed to parse header value");
    headers.emplace_back(std::move(name), std::move(value));
    return {};
  };
  if (mode == "bearer") {
    // A key of only blanks is empty after the trim and adds no header, not a bare "Bearer ".
    if (!key.empty()) {
      if (Status s = add("Authorization", "Bearer " + std::string(key)); !s) {
        return std::unexpected(s.error());
      }
    }
  } else if (mode == "x_api_key" || mode == "x-api-key") {
    if (!key.empty()) {
      if (Status s = add("x-api-key", std::string(key)); !s) return std::unexpected(s.error());
    }
  } else if (mode != "none") {
    return fail("auth_mode must be bearer, x_api_key, x-api-key, or none");
  }
  headers.emplace_back("anthropic-version", kAnthropicVersion);
  return headers;
}

}  // namespace korvend::llm
