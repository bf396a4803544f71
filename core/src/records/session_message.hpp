// One message of a session conversation, and the conversation an agentic
// run works on: what the planner sees and what the store keeps of a session.
//
// Plain values owned by their holder; the functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/records/chat_context.hpp"
#include "core/src/records/token_usage.hpp"

namespace korvend::chat {

enum class MessageRole { kUser, kAssistant, kTool, kSystem };

// "user", "assistant", "tool", "system".
std::string_view message_role_name(MessageRole role);
// The role of a stored word; an unknown word reads as system.
MessageRole message_role_from_name(std::string_view word);

// Every member has an initialiser, so designated initialisers may name any
// subset.
struct SessionMessage {
  MessageRole role = MessageRole::kUser;
  // The message is a compaction summary of the history before it.
  bool summary = false;
  // Compact JSON for tool messages, plain text for the other roles.
  std::string text{};
  // On tool-role messages: the id of the call they answer.
  std::optional<std::string> tool_call_id{};
  std::optional<std::string> tool_name{};
  std::optional<records::TokenUsage> usage{};
  // Anthropic-style tool-use blocks: {"type":"tool_use","id","name","input"}.
  std::vector<nlohmann::json> tool_use_blocks{};
  // Thinking blocks as the model sent them, or {"reasoning_content": text}.
  std::vector<nlohmann::json> thinking_blocks{};
  std::int64_t ts_ms = 0;
};

// The history an agentic run plans over; the run appends to it.
struct Conversation {
  std::string session_id;
  std::vector<SessionMessage> messages;  // oldest first
  // How many of the session's stored messages come before `messages`: a
  // history loaded for a run holds only its latest ones, and what the run
  // stores goes after the older ones, which stay as they are.
  std::size_t stored_before = 0;
};

// A user message with the text, stamped now.
SessionMessage make_user_message(std::string text);

// The first line of the runtime-context system message.
inline constexpr std::string_view kRuntimeContextPrefix = "Runtime context JSON:\n";

// A system message whose text begins with kRuntimeContextPrefix.
bool is_runtime_context_message(const SessionMessage& message);

// The system message that shows the model a turn's runtime context:
// kRuntimeContextPrefix followed by the context's compact JSON; none when
// that JSON is empty or "{}".
std::optional<SessionMessage> runtime_context_message(const records::ChatContext& context);

}  // namespace korvend::chat
