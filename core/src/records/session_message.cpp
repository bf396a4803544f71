/*
 * Maps message roles to their stored words and back, and builds user and runtime-context messages
 * stamped with the current time. The context message carries a fixed prefix, and the check for
 * such a message relies on that same prefix.
 */
#include "core/src/records/session_message.hpp"

#include "base/src/clock.hpp"

namespace korvend::chat {

std::string_view message_role_name(MessageRole role) {
  switch (role) {
    case MessageRole::kUser:
      return "user";
    case MessageRole::kAssistant:
      return "assistant";
    case MessageRole::kTool:
      return "tool";
    case MessageRole::kSystem:
      return "system";
  }
  // Reached only when role holds a value outside the enumerators; it matches the fallback of
  // message_role_from_name.
  return "system";
}

MessageRole message_role_from_name(std::string_view word) {
  if (word == "user") return MessageRole::kUser;
  if (word == "assistant") return MessageRole::kAssistant;
  if (word == "tool") return MessageRole::kTool;
  return MessageRole::kSystem;
}

SessionMessage make_user_message(std::string text) {
  SessionMessage message;
  message.role = MessageRole::kUser;
  message.text = std::move(text);
  message.ts_ms = now_ms();
  return message;
}

bool is_runtime_context_message(const SessionMessage& message) {
  // The role counts as well as the prefix, so a user message that quotes the context text is not
  // taken for it.
  return message.role == MessageRole::kSystem && message.text.starts_with(kRuntimeContextPrefix);
}

std::optional<SessionMessage> runtime_context_message(const records::ChatContext& context) {
  std::string text = records::chat_context_to_text(context);
  if (text.empty() || text == "{}") return std::nullopt;
  SessionMessage message;
  message.role = MessageRole::kSystem;
  message.text = std::string(kRuntimeContextPrefix) + text;
  message.ts_ms = now_ms();
  return message;
}

}  // namespace korvend::chat
