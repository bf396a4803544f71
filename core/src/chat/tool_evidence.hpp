// Short texts that stand for tool results where a whole result would be too
// long: the preview of a result value and the evidence lines a delegated run
// hands on about the results it saw.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/src/chat/events.hpp"

namespace korvend::chat {

inline constexpr std::size_t kJsonPreviewBytes = 600;

// The value's compact JSON; a text over `max_bytes` bytes is cut at the last
// character boundary at or below byte `max_bytes` and "..." is appended.
std::string json_preview(const nlohmann::json& value, std::size_t max_bytes = kJsonPreviewBytes);

// One line per `tool_result` event, in event order:
// "tool_result:<tool name>:<status word>:<json_preview of the result>".
std::vector<std::string> first_tool_result_evidence(const std::vector<ChatEvent>& events);

}  // namespace korvend::chat
