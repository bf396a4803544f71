/*
 * Extracts plain text from loosely shaped JSON content and from session messages. One function
 * decides what a single part contributes, and the array and message helpers build on it. Values of
 * an unexpected type are passed over, so callers get less text instead of an exception.
 */
#include "core/src/llm/content.hpp"

namespace korvend::llm {

std::optional<std::string> content_part_text(const nlohmann::json& part) {
  if (!part.is_object()) return std::nullopt;
  // The order gives "text" priority, yet a "text" that is not a string does not block "delta":
  // {"text":5,"delta":"c"} gives "c".
  for (const char* key : {"text", "delta"}) {
    auto it = part.find(key);
    if (it != part.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::string join_content_text(const nlohmann::json& content) {
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& part : content) {
    if (std::optional<std::string> text = content_part_text(part)) out += *text;
  }
  return out;
}

std::vector<std::string> collect_message_content_texts(
    const std::vector<nlohmann::json>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    auto it = m.find("content");
    // String content adds no entry while an empty array adds "", so result positions need not
    // match message positions.
    if (it != m.end() && it->is_array()) out.push_back(join_content_text(*it));
  }
  return out;
}

const nlohmann::json* first_text_block(const nlohmann::json& blocks) {
  if (!blocks.is_array()) return nullptr;
  for (const auto& b : blocks) {
    // The pointer refers into `blocks` and is valid only as long as that value lives unchanged.
    if (b.is_object() && b.value("type", nlohmann::json()) == "text") return &b;
  }
  return nullptr;
}

std::optional<std::string> first_system_message_text(
    const std::vector<chat::SessionMessage>& messages) {
  for (const auto& m : messages) {
    if (m.role == chat::MessageRole::kSystem) return m.text;
  }
  return std::nullopt;
}

}  // namespace korvend::llm
