// What the two streamed-answer targets share: feeding the body's chunks
// through the SSE reader as the streamed requests do, and the tool names
// their rebuilt answers are read against.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/src/llm/sse_stream.hpp"
#include "core/src/planner/tool_names.hpp"

namespace korvend::fuzz {

// Feeds the chunks to a reader with this handler until one is refused;
// true when the whole body was read and the stream finished cleanly.
inline bool read_sse_body(const std::vector<std::string_view>& chunks, std::string read_error,
                          llm::SseStream::EventHandler handler) {
  llm::SseStream reader(std::move(read_error), std::move(handler));
  for (std::string_view chunk : chunks) {
    if (!reader.feed(chunk)) break;
  }
  return reader.finish(std::nullopt).has_value();
}

// The tool names a rebuilt answer's calls are read against.
inline planner::ToolNameMap sample_tool_names() {
  planner::ToolNameMap names;
  names.add("fs.read_file");
  names.add("shell");
  return names;
}

}  // namespace korvend::fuzz
