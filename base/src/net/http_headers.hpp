// Header lists of outbound HTTP requests and their answers: name and value
// pairs in the order given (names as written; lookups ignore ASCII case).
// Plain values; no transport types appear here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/ascii_case.hpp"

namespace korvend::net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first header of that name, ASCII case ignored.
inline std::optional<std::string_view> find_header(const HttpHeaders& headers,
                                                   std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (text::equals_ignore_ascii_case(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// True for bytes a header value may hold: visible ASCII, blanks, tabs and
// bytes from 0x80 up; control characters and DEL are refused.
inline bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace korvend::net
