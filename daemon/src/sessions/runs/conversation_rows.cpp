/*
 * Converts a conversation to its stored message rows and back, and keeps tool answers next to the
 * calls that asked for them. message_row defines how one message maps to a row, and
 * conversation_from_rows reverses that for the tail of the stored list. place_tool_answers
 * rebuilds a whole list of rows, while place_tool_answer inserts one message by applying the
 * store's position rule to the conversation's row form. The functions work on their arguments
 * alone.
 */
#include "daemon/src/sessions/runs/conversation_rows.hpp"

#include <map>
#include <utility>

#include "base/src/json_record.hpp"
#include "base/src/json_writer.hpp"

namespace korvend::daemon {

namespace {

// An empty list becomes nullopt, which read_blocks turns back into an empty list, so the round
// trip loses nothing.
std::optional<std::string> blocks_json(const std::vector<nlohmann::json>& blocks) {
  if (blocks.empty()) return std::nullopt;
  return json::compact(nlohmann::json(blocks));
}

std::vector<nlohmann::json> read_blocks(const std::optional<std::string>& text) {
  if (!text) return {};
  nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
  // With exceptions turned off, a failed parse gives a discarded value, which is not an array.
  // This one check thus covers both broken JSON and JSON of another shape.
  if (!value.is_array()) return {};
  return value.get<std::vector<nlohmann::json>>();
}

// Goes by the parsed blocks, so an assistant row whose column is unreadable or holds an empty
// array may still open the window.
bool starts_unanswered(const store::MessageRow& row) {
  if (row.role == "tool") return true;
  return row.role == "assistant" && !read_blocks(row.tool_use_blocks_json).empty();
}

// The (id, name) of each tool-use block of an assistant row, in order.
std::vector<std::pair<std::string, std::string>> tool_calls_of(const store::MessageRow& row) {
  std::vector<std::pair<std::string, std::string>> calls;
  if (row.role != "assistant") return calls;
  for (const nlohmann::json& block : read_blocks(row.tool_use_blocks_json)) {
    if (!block.is_object()) continue;
    auto id = block.find("id");
    // Without a string id no answer could be matched, so the block is not counted as a call. A
    // missing name is tolerated and becomes empty.
    if (id == block.end() || !id->is_string()) continue;
    auto name = block.find("name");
    calls.emplace_back(id->get<std::string>(),
                       name != block.end() && name->is_string() ? name->get<std::string>() : "");
  }
  return calls;
}

}  // namespace

// Copies the rows in order and pulls each call's answer up behind its assistant row. For example,
// with an assistant row calling a and b, a user row and b's answer, the result is the assistant
// row, a synthetic answer for a, b's answer and the user row, numbered 0 to 3.
std::optional<std::vector<store::MessageRow>> place_tool_answers(
    const std::vector<store::MessageRow>& rows, const std::set<std::string>& awaiting) {
  // Where each call's answers stand, first first.
  std::map<std::string, std::vector<std::size_t>> answers;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].role == "tool" && rows[i].tool_call_id) answers[*rows[i].tool_call_id].push_back(i);
  }
  std::vector<bool> placed(rows.size(), false);
  std::vector<store::MessageRow> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // This row was already moved up behind its call.
    if (placed[i]) continue;
    placed[i] = true;
    out.push_back(rows[i]);
    for (const auto& [id, name] : tool_calls_of(rows[i])) {
      std::optional<std::size_t> found;
      if (auto it = answers.find(id); it != answers.end()) {
        for (std::size_t j : it->second) {
          // Only a later, unused answer fits, so calls that share an id take their answers one
          // each, in order. An answer that stands before its call stays where it is.
          if (j > i && !placed[j]) {
            found = j;
            break;
          }
        }
      }
      // `awaiting` matters only when no stored answer is found; a held call whose answer is
      // already there still gets it moved up.
      if (found) {
        placed[*found] = true;
        out.push_back(rows[*found]);
      } else if (!awaiting.contains(id)) {
        out.push_back(store::synthetic_tool_answer(id, name, kAnswerNotStoredText));
      }
    }
  }
  // Renumbered before the comparison, so rows in the right order but with gaps in seq also count
  // as changed.
  for (std::size_t i = 0; i < out.size(); ++i) out[i].seq = static_cast<std::int64_t>(i);
  if (out == rows) return std::nullopt;
  return out;
}

store::MessageRow message_row(const chat::SessionMessage& message, std::int64_t seq) {
  store::MessageRow row;
  row.seq = seq;
  row.role = std::string(chat::message_role_name(message.role));
  if (message.summary) row.kind = "summary";
  // The text goes in as it is, without JSON encoding, and is read back the same way.
  row.content_json = message.text;
  row.tool_call_id = message.tool_call_id;
  row.tool_name = message.tool_name;
  if (message.usage) row.usage_json = json::compact(records::token_usage_to_value(*message.usage));
  row.ts_ms = message.ts_ms;
  row.tool_use_blocks_json = blocks_json(message.tool_use_blocks);
  row.thinking_blocks_json = blocks_json(message.thinking_blocks);
  return row;
}

std::vector<store::MessageRow> message_rows(const chat::Conversation& conversation) {
  std::vector<store::MessageRow> rows;
  rows.reserve(conversation.messages.size());
  for (const chat::SessionMessage& message : conversation.messages) {
    rows.push_back(message_row(message, static_cast<std::int64_t>(rows.size())));
  }
  return rows;
}

void place_tool_answer(chat::Conversation& conversation, chat::SessionMessage answer) {
  std::size_t at = conversation.messages.size();
  // There is one row per message, so a row position is also a message index. An answer without a
  // call id, or one the store finds no place for, goes to the end.
  if (answer.tool_call_id) {
    at = store::tool_answer_position(message_rows(conversation), *answer.tool_call_id).value_or(at);
  }
  conversation.messages.insert(conversation.messages.begin() + static_cast<std::ptrdiff_t>(at),
                               std::move(answer));
}

// With 53 rows the window starts at row 3. If rows 3 to 5 are a tool row, an assistant row with
// calls and its answer, it moves on to row 6 and 47 messages load. The skipping also applies when
// there are 50 rows or fewer.
chat::Conversation conversation_from_rows(std::string session_id,
                                          const std::vector<store::MessageRow>& rows) {
  chat::Conversation conversation;
  conversation.session_id = std::move(session_id);
  // The window's older rows (store/history_window.hpp), counted in the rows
  // as the store holds them.
  std::size_t older = rows.size() > kHistoryWindow ? rows.size() - kHistoryWindow : 0;
  while (older < rows.size() && starts_unanswered(rows[older])) ++older;
  // Counts the skipped leading rows too, so this number plus the loaded messages equals the number
  // of rows.
  conversation.stored_before = older;
  for (std::size_t i = older; i < rows.size(); ++i) {
    const store::MessageRow& row = rows[i];
    chat::SessionMessage message;
    message.role = chat::message_role_from_name(row.role);
    message.summary = row.kind == "summary";
    message.text = row.content_json;
    message.tool_call_id = row.tool_call_id;
    message.tool_name = row.tool_name;
    // Usage that cannot be read is dropped, but the message itself is kept.
    if (row.usage_json) {
      json::ReadResult<records::TokenUsage> usage =
          json::read<records::TokenUsage>(*row.usage_json);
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
