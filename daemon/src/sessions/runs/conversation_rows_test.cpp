/*
 * Checks the conversion between a conversation and its stored rows in both directions, on values
 * in memory alone. One test writes rows, compares their columns and reads them back, first intact
 * and then damaged. The other builds rows by hand and looks only at where the loaded window
 * starts, how long it is and how many rows it left out.
 */
#include "daemon/src/sessions/runs/conversation_rows.hpp"

#include <gtest/gtest.h>

namespace korvend::daemon {
namespace {

using chat::MessageRole;
using chat::SessionMessage;

TEST(ConversationRowsTest, AConversationSurvivesItsRows) {
  chat::Conversation conversation{"s", {}};
  SessionMessage summary{.role = MessageRole::kSystem, .summary = true, .text = "[Compacted]\nx"};
  SessionMessage user{.role = MessageRole::kUser, .text = "hi", .ts_ms = 5};
  SessionMessage call{.role = MessageRole::kAssistant,
                      .usage = records::TokenUsage{.input_tokens = 3, .output_tokens = 1},
                      .tool_use_blocks = {{{"id", "c1"}, {"type", "tool_use"}}},
                      .thinking_blocks = {{{"reasoning_content", "hm"}}}};
  SessionMessage result{.role = MessageRole::kTool,
                        .text = R"({"result":1,"status":"ok"})",
                        .tool_call_id = "c1",
                        .tool_name = "quote_get"};
  conversation.messages = {summary, user, call, result};

  std::vector<store::MessageRow> rows = message_rows(conversation);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].kind, "summary");
  // A field the message leaves unset must give no column value at all, not the text of an empty
  // list or a JSON null.
  EXPECT_EQ(rows[1].kind, std::nullopt);
  EXPECT_EQ(rows[1].usage_json, std::nullopt);
  EXPECT_EQ(rows[1].tool_use_blocks_json, std::nullopt);
  EXPECT_EQ(rows[1].thinking_blocks_json, std::nullopt);
  EXPECT_EQ(rows[2].seq, 2);
  EXPECT_EQ(rows[2].role, "assistant");
  EXPECT_EQ(rows[2].usage_json, R"({"input_tokens":3,"output_tokens":1})");
  EXPECT_EQ(rows[2].tool_use_blocks_json, R"([{"id":"c1","type":"tool_use"}])");
  EXPECT_EQ(rows[2].thinking_blocks_json, R"([{"reasoning_content":"hm"}])");
  EXPECT_EQ(rows[3].tool_name, "quote_get");

  chat::Conversation loaded = conversation_from_rows("s", rows);
  ASSERT_EQ(loaded.messages.size(), 4u);
  EXPECT_TRUE(loaded.messages[0].summary);
  EXPECT_EQ(loaded.messages[1].ts_ms, 5);
  EXPECT_EQ(loaded.messages[2].usage, call.usage);
  EXPECT_EQ(loaded.messages[2].tool_use_blocks, call.tool_use_blocks);
  EXPECT_EQ(loaded.messages[2].thinking_blocks, call.thinking_blocks);
  EXPECT_EQ(loaded.messages[3].tool_call_id, "c1");
  EXPECT_EQ(loaded.messages[3].text, result.text);

  // Unreadable JSON columns read as absent.
  rows[2].usage_json = "{";
  // This is valid JSON of the wrong shape, an object where a list of blocks belongs, while the
  // usage above is cut off.
  rows[2].tool_use_blocks_json = "{}";
  chat::Conversation damaged = conversation_from_rows("s", rows);
  EXPECT_EQ(damaged.messages[2].usage, std::nullopt);
  EXPECT_TRUE(damaged.messages[2].tool_use_blocks.empty());
}

// The window of the last 50 rows never starts with a call's request or
// answer whose partner fell outside it; it counts the rows before it.
TEST(ConversationRowsTest, HistoryWindow) {
  auto rows_of = [](std::vector<std::string> roles) {
    std::vector<store::MessageRow> rows;
    for (const std::string& role : roles) {
      store::MessageRow row;
      // The size before the push is the row's index, so row 13 gets seq 13 and the text m13, and
      // the first loaded text tells where the window began.
      row.seq = static_cast<std::int64_t>(rows.size());
      row.role = role;
      row.content_json = "m" + std::to_string(rows.size());
      if (role == "assistant+call") {
        row.role = "assistant";
        row.tool_use_blocks_json = R"([{"id":"x"}])";
      }
      rows.push_back(row);
    }
    return rows;
  };
  struct Case {
    std::vector<std::string> roles;
    std::string first;
    std::size_t size;
  };
  // Rows 10 to 59 are the last 50. Rows 10, 11 and 12 are an answer, a call and an answer, so the
  // start moves on to row 13, which leaves 47 messages and 13 rows before them.
  std::vector<std::string> sixty(60, "user");
  sixty[10] = "tool";
  sixty[11] = "assistant+call";
  sixty[12] = "tool";
  // The start is trimmed in a history shorter than 50 rows too: the first two rows go.
  std::vector<std::string> short_tail = {"tool", "assistant+call", "developer", "user"};
  const Case cases[] = {
      {sixty, "m13", 47},
      {std::vector<std::string>(60, "user"), "m10", 50},
      {{"user", "assistant", "tool"}, "m0", 3},
      // An unknown role reads as system, which a window may start with.
      {short_tail, "m2", 2},
      {{"tool", "tool"}, "", 0},
  };
  for (const Case& c : cases) {
    chat::Conversation loaded = conversation_from_rows("s", rows_of(c.roles));
    ASSERT_EQ(loaded.messages.size(), c.size);
    EXPECT_EQ(loaded.stored_before, c.roles.size() - c.size);
    // The case of two tool rows loads no message, and front() on an empty vector is undefined.
    if (c.size > 0) {
      EXPECT_EQ(loaded.messages.front().text, c.first);
    }
  }
}

}  // namespace
}  // namespace korvend::daemon
