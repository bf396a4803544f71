// The body of a failed HTTP answer as quoted in error messages: decoded
// by its declared charset and cut to a readable length. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/src/net/http_client.hpp"

namespace korvend::net {

// Shown instead of a body that could not be read to its end.
inline constexpr char kUnreadableBody[] = "<unreadable>";

// The whole body decoded by the charset of its Content-Type (UTF-8 when
// absent or unknown; a byte-order mark wins), malformed bytes as U+FFFD.
std::string read_body_text(const HttpResponse& response);

// The text trimmed of Unicode white space; when longer than `limit`
// characters, its first `limit` characters followed by "...".
std::string truncate_error_body(std::string_view text, size_t limit);

}  // namespace korvend::net
