// What one answer of an MCP server may cost the daemon. A server is outside
// input like a model's answer, possibly remote: these bounds keep one answer
// from holding hundreds of megabytes or filling every planner prompt.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace korvend::mcp {

// The bytes of the answer to any request but "tools/call" (the initialize,
// a tools listing): its JSON body, or one line of its event stream.
inline constexpr std::size_t kMaxListingBytes = 4 * 1024 * 1024;
// The bytes of a "tools/call" answer: its JSON body, or one line of its
// event stream.
inline constexpr std::size_t kMaxToolResultBytes = 16 * 1024 * 1024;
// The bytes of everything an event-stream answer brings besides its final
// message (notifications, comments, messages for other ids): a server that
// streams progress and never answers is stopped here.
inline constexpr std::size_t kMaxOtherMessageBytes = 4 * 1024 * 1024;
// The tools one listing may offer.
inline constexpr std::size_t kMaxListedTools = 1000;

// The JSON values the answer to any request but "tools/call" may hold (a
// JSON body, or one line of its event stream). A listing's parsed tree
// costs over 100 bytes a value, whatever the value's text: schemas of a few
// bytes a value would otherwise take 10 to 20 times the bytes of their
// listing. This keeps a listing's tree within about 35 MB.
inline constexpr std::size_t kMaxListingValues = 256 * 1024;

// The byte bound of the answer to `method`.
inline std::size_t mcp_answer_byte_limit(std::string_view method) {
  return method == "tools/call" ? kMaxToolResultBytes : kMaxListingBytes;
}

// The bound of the JSON values of the answer to `method`, if it has one.
inline std::optional<std::size_t> mcp_answer_value_limit(std::string_view method) {
  if (method == "tools/call") return std::nullopt;
  return kMaxListingValues;
}

}  // namespace korvend::mcp
