// Text held in the content parts and messages of provider answers and
// conversation messages. Pure functions; malformed parts are skipped.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/src/records/session_message.hpp"

namespace korvend::llm {

// A content part's "text" when it is a string, else its "delta" when it is a
// string.
std::optional<std::string> content_part_text(const nlohmann::json& part);
// The texts of a content array's parts, concatenated.
std::string join_content_text(const nlohmann::json& content);
// join_content_text of each message whose "content" is an array.
std::vector<std::string> collect_message_content_texts(const std::vector<nlohmann::json>& messages);
// The first block whose "type" is "text".
const nlohmann::json* first_text_block(const nlohmann::json& blocks);
// The text of the first system message.
std::optional<std::string> first_system_message_text(
    const std::vector<chat::SessionMessage>& messages);

}  // namespace korvend::llm
