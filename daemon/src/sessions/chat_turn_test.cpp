/*
 * Checks the pure helpers of the chat turn on hand-made events, with no AppState, planner or
 * coroutine. The same small event lists go through the read-backs, the publishing order, the
 * summary and the status mapping, and events are compared as compact JSON text.
 */
#include "daemon/src/sessions/chat_turn.hpp"

#include <gtest/gtest.h>

#include "base/src/json_writer.hpp"

namespace korvend::daemon {
namespace {

// Comparing whole strings pins the exact fields of each event, including the session id and
// version, and a mismatch prints readably.
std::vector<std::string> texts(const std::vector<nlohmann::json>& values) {
  std::vector<std::string> out;
  for (const nlohmann::json& value : values) out.push_back(json::compact(value));
  return out;
}

// What a turn does with the events of its body: one read-back per tool
// result, the traces in front of the events it publishes, and the summary
// of the final transition.
TEST(ChatTurnTest, BodyEventsGiveReadbacksPublishedEventsAndSummary) {
  std::vector<chat::ChatEvent> events = {
      chat::new_text_event("Received."),
      chat::new_tool_result_event({"c1", "memory", "memory_search"}, {{"hits", 0}},
                                  records::ToolResultStatus::kOk),
      chat::new_tool_result_event({"c2", "client_host", "layout_inspect"}, nullptr,
                                  records::ToolResultStatus::kRequiresClientHost),
      chat::new_status_event(chat::DoneStatus::kCompleted),
  };
  std::vector<ToolReadback> readbacks = tool_readbacks(events);
  // An ASSERT, since the lines below index both elements.
  ASSERT_EQ(readbacks.size(), 2u);
  EXPECT_EQ(readbacks[0].status, "ok");
  EXPECT_EQ(readbacks[0].detail, "connector=memory;tool=memory_search;status=ok");
  EXPECT_EQ(readbacks[1].detail,
            "connector=client_host;tool=layout_inspect;status=requires_client_host");

  std::vector<chat::ChatEvent> text_only = {chat::new_text_event("hi")};
  // Expects three events, not four: the two middle literals are adjacent and join into one string.
  EXPECT_EQ(texts(turn_events_to_publish("s1", chat::new_plain_trace_event("ctx"),
                                         "mcp connector `x` list tools failed: down", text_only)),
            (std::vector<std::string>{
                R"({"content":"ctx","session_id":"s1","type":"trace","v":1})",
                R"({"content":"connector capability sync degraded: mcp connector `x` list tools )"
                R"(failed: down","session_id":"s1","type":"trace","v":1})",
                R"({"content":"hi","session_id":"s1","type":"text","v":1})"}));
  // With neither trace nor sync error, nothing is put in front of the one body event.
  EXPECT_EQ(texts(turn_events_to_publish("s1", std::nullopt, std::nullopt, text_only)).size(), 1u);

  // The summary counts every event, here one text, two tool results and the `done`, not just the
  // tool results.
  EXPECT_EQ(turn_summary(events), "events=4");
  EXPECT_EQ(turn_summary(TurnResult(std::unexpect, "session aborted")), "error=session aborted");
  const std::pair<std::string, std::string> statuses[] = {
      {"ok", "completed"}, {"aborted", "aborted"}, {"error", "error"}};
  for (const auto& [turn, session] : statuses) EXPECT_EQ(session_status_for_turn(turn), session);
}

}  // namespace
}  // namespace korvend::daemon
