// What one answer of an MCP server may cost the daemon. A server is outside
// input like a model's answer, possibly remote: these bounds keep one answer
// from holding hundreds of megabytes or filling every planner prompt.
#pragma once

#include <cstddef>
#include <string_view>

namespace korvend::mcp {

// The bytes of the answer to any request but "tools/call" (the initialize,
// a tools listing): its JSON body, or one line of its event stream.
inline constexpr std::size_t kMaxListingBytes = 4 * 1024 * 1024;
// The bytes of a "tools/call" answer: its JSON body, or one line of its
// event stream.
inline constexpr std::size_t kMaxToolResultBytes = 16 * 1024 * 1024;
// The tools one listing may offer.
inline constexpr std::size_t kMaxListedTools = 1000;

// The byte bound of the answer to `method`.
inline std::size_t mcp_answer_byte_limit(std::string_view method) {
  return method == "tools/call" ? kMaxToolResultBytes : kMaxListingBytes;
}

}  // namespace korvend::mcp
