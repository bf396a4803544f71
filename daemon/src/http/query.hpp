// Reading query strings (application/x-www-form-urlencoded: pairs split at
// "&" and the first "=", "+" as a space, percent escapes decoded, a malformed
// escape kept as it is). Keys a route does not ask for are ignored.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/src/http/extract.hpp"
#include "daemon/src/http/message.hpp"

namespace korvend::http {

// The decoded pairs in query order; empty pairs ("&&") are skipped.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

// An optional unsigned 64-bit integer under `key` (decimal digits, one
// leading "+" allowed). A value that is not such a number and a key given
// twice are rejected with the plain-text 400 of query_rejection, e.g.
// "Failed to deserialize query string: limit: invalid digit found in string"
// or "Failed to deserialize query string: duplicate field `limit`".
Extracted<std::optional<std::uint64_t>> query_u64(const Request& request, std::string_view key);

}  // namespace korvend::http
