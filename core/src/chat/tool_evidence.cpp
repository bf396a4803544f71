/*
 * Shortens tool results to text: each ToolResult event becomes one line ending in its JSON
 * preview, and other events are skipped.
 */
#include "core/src/chat/tool_evidence.hpp"

#include <fmt/format.h>

#include "base/src/json_record.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/text.hpp"

namespace korvend::chat {

std::string json_preview(const nlohmann::json& value, std::size_t max_bytes) {
  std::string text = json::compact(value);
  if (text.size() <= max_bytes) return text;
  // The dots come on top of the limit: at 600 bytes, a longer text gives up to 603.
  return std::string(text::truncate_bytes(text, max_bytes)) + "...";
}

std::vector<std::string> first_tool_result_evidence(const std::vector<ChatEvent>& events) {
  std::vector<std::string> lines;
  for (const ChatEvent& event : events) {
    const auto* result = std::get_if<event_kind::ToolResult>(&event);
    if (result == nullptr) continue;
    lines.push_back(fmt::format("tool_result:{}:{}:{}", result->tool_name,
                                json::enum_name(result->status), json_preview(result->result)));
  }
  return lines;
}

}  // namespace korvend::chat
