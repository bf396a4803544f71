/*
 * Maps a conversation to store rows and back. Optional parts that are empty or unreadable become
 * absent instead of failing the load, and loading keeps only the newest kHistoryWindow rows, then
 * trims the front until the history can start cleanly.
 */
#include "daemon/src/sessions/conversation_rows.hpp"

#include "base/src/json_record.hpp"
#include "base/src/json_writer.hpp"

namespace korvend::daemon {

namespace {

// No blocks are stored as null, not "[]"; read_blocks turns both into an empty list.
std::optional<std::string> blocks_json(const std::vector<nlohmann::json>& blocks) {
  if (blocks.empty()) return std::nullopt;
  return json::compact(nlohmann::json(blocks));
}

std::vector<nlohmann::json> read_blocks(const std::optional<std::string>& text) {
  if (!text) return {};
  // Parsing with exceptions off gives a discarded value on bad text, which the array check below
  // turns into no blocks.
  nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
  if (!value.is_array()) return {};
  return value.get<std::vector<nlohmann::json>>();
}

// A tool result at the front may have lost its call to the window. An assistant row with tool
// calls is skipped as well, and then the results after it: assistant with calls, tool, tool, user
// starts at the user row.
bool starts_unanswered(const store::MessageRow& row) {
  if (row.role == "tool") return true;
  return row.role == "assistant" && !read_blocks(row.tool_use_blocks_json).empty();
}

}  // namespace

std::vector<store::MessageRow> message_rows(const chat::Conversation& conversation) {
  std::vector<store::MessageRow> rows;
  rows.reserve(conversation.messages.size());
  for (const chat::SessionMessage& message : conversation.messages) {
    store::MessageRow row;
    // The size before the push is the row's index, so rows are numbered 0, 1, 2 in message order.
    row.seq = static_cast<std::int64_t>(rows.size());
    row.role = std::string(chat::message_role_name(message.role));
    if (message.summary) row.kind = "summary";
    row.content_json = message.text;
    row.tool_call_id = message.tool_call_id;
    row.tool_name = message.tool_name;
    if (message.usage)
      row.usage_json = json::compact(records::token_usage_to_value(*message.usage));
    row.ts_ms = message.ts_ms;
    row.tool_use_blocks_json = blocks_json(message.tool_use_blocks);
    row.thinking_blocks_json = blocks_json(message.thinking_blocks);
    rows.push_back(std::move(row));
  }
  return rows;
}

chat::Conversation conversation_from_rows(std::string session_id,
                                          const std::vector<store::MessageRow>& rows) {
  chat::Conversation conversation;
  conversation.session_id = std::move(session_id);
  // The comparison keeps the unsigned subtraction from wrapping. Three rows more than the window
  // start at index 3; the skip below also applies when nothing was cut.
  std::size_t first = rows.size() > kHistoryWindow ? rows.size() - kHistoryWindow : 0;
  while (first < rows.size() && starts_unanswered(rows[first])) ++first;
  for (std::size_t i = first; i < rows.size(); ++i) {
    const store::MessageRow& row = rows[i];
    chat::SessionMessage message;
    message.role = chat::message_role_from_name(row.role);
    message.summary = row.kind == "summary";
    message.text = row.content_json;
    message.tool_call_id = row.tool_call_id;
    message.tool_name = row.tool_name;
    if (row.usage_json) {
      json::ReadResult<records::TokenUsage> usage =
          json::read<records::TokenUsage>(*row.usage_json);
      // Usage that cannot be read is dropped, and the message itself is kept.
      if (usage) message.usage = std::move(*usage);
    }
    message.tool_use_blocks = read_blocks(row.tool_use_blocks_json);
    message.thinking_blocks = read_blocks(row.thinking_blocks_json);
    message.ts_ms = row.ts_ms;
    conversation.messages.push_back(std::move(message));
  }
  return conversation;
}

}  // namespace korvend::daemon
