// Reading query strings the way the daemon's routes take them: form-encoded
// pairs ('+' is a space, %XX escapes, malformed escapes kept as written,
// bytes that are not UTF-8 replaced), keys a route does not know ignored, a
// known key given twice or a value that does not fit refused with a
// plain-text 400 "Failed to deserialize query string: <detail>".
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/error.hpp"
#include "daemon/src/http/extract.hpp"

namespace korvend::http {

// The decoded pairs in order; empty pieces between '&' are skipped.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

// A signed 64-bit integer in decimal with an optional sign, or the refusal
// with its detail: "invalid digit found in string", "cannot parse integer from
// empty string", "number too large to fit in target type", "number too small
// to fit in target type".
Result<std::int64_t> parse_i64(std::string_view text);

// An unsigned 64-bit integer in decimal with an optional '+', or the detail
// of the refusal (as parse_i64).
Result<std::uint64_t> parse_u64(std::string_view text);

// The optional integer parameter `key` of the request's query.
Extracted<std::optional<std::int64_t>> query_i64(const Request& request, std::string_view key);
Extracted<std::optional<std::uint64_t>> query_u64(const Request& request, std::string_view key);
// The optional text parameter `key` of the request's query, decoded.
Extracted<std::optional<std::string>> query_text(const Request& request, std::string_view key);

}  // namespace korvend::http
