// One message of a session conversation as the planner sees it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace korvend::chat {

enum class MessageRole { kUser, kAssistant, kTool, kSystem };

struct ChatMessage {
  MessageRole role = MessageRole::kUser;
  std::string text;
  // Anthropic-style tool-use blocks: {"type":"tool_use","id","name","input"}.
  std::vector<nlohmann::json> tool_use_blocks;
  // Thinking blocks as the model sent them, or {"reasoning_content": text}.
  std::vector<nlohmann::json> thinking_blocks;
  // On tool-role messages: the id of the call they answer.
  std::optional<std::string> tool_call_id;
};

}  // namespace korvend::chat
