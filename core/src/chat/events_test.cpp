/*
 * Checks the chat events through their public functions, in two tables. The first runs events of
 * every kind through the accessors; the second compares the JSON text of constructed events with
 * exact strings, using json_text to write it. A new kind or form is covered by adding a row.
 */
#include "core/src/chat/events.hpp"

#include <gtest/gtest.h>

#include "base/src/json_writer.hpp"

namespace korvend::chat {
namespace {

records::CapabilitySnapshot snapshot() {
  // The fields not set keep their defaults. No expected value in these tests depends on the
  // snapshot; it only has to be there to build a call or a held call.
  records::CapabilitySnapshot s;
  s.connector_id = "client_host";
  s.decision = records::PermissionDecision::kAllow;
  return s;
}

std::string json_text(const ChatEvent& event) {
  Result<nlohmann::json> value = chat_event_to_json(event);
  // EXPECT_TRUE lets the test go on after a failure, so the next line must check value again
  // before reading it; the empty text then fails the comparison as well.
  EXPECT_TRUE(value);
  return value ? json::compact(*value) : "";
}

// What each kind tells about itself: its wire name, its status word, the
// call it belongs to and its text.
TEST(ChatEventTest, EachKindAnswersItsAccessors) {
  const ToolCallIds call{"c1", "memory", "memory_search"};
  SessionGoal root{.id = "g1", .summary = "find it", .status = GoalStatus::kActive};
  SessionGoal cancelled = root;
  // The cancelled word is not among the goal words chat_event_status knows, so this copy drives
  // the "unknown" row.
  cancelled.status = GoalStatus::kCancelled;
  struct Case {
    ChatEvent event;
    std::string kind;
    std::optional<std::string> status;
    std::optional<std::string> connector;
    std::optional<std::string> content;
  };
  using O = std::optional<std::string>;
  // The arguments delta is an unfinished piece of JSON, and event_content returns it as it is,
  // without parsing. ToolDenied comes twice, without and with its optional content.
  const Case cases[] = {
      {new_text_event("hi"), "text", O(), O(), "hi"},
      {event_kind::TextDelta{"h", std::nullopt}, "text_delta", O(), O(), "h"},
      {event_kind::ReasoningDelta{"r", std::nullopt}, "reasoning_delta", O(), O(), "r"},
      {event_kind::ToolArgumentsDelta{std::nullopt, 1, "{\"q"}, "tool_arguments_delta", O(), O(),
       "{\"q"},
      {new_tool_call_event(call, {{"query", "x"}}, snapshot()), "tool_call", O(), "memory", O()},
      {new_tool_result_event(call, nullptr, records::ToolResultStatus::kRequiresClientHost),
       "tool_result", "requires_client_host", "memory", O()},
      {event_kind::ToolPending{"awaiting", "c1", "client_host", "watchlist_add", nullptr,
                               snapshot()},
       "tool_pending", "pending", "client_host", "awaiting"},
      {new_goal_update_event(root), "goal_update", "active", O(), "find it"},
      {new_goal_update_event(cancelled), "goal_update", "unknown", O(), "find it"},
      {new_plain_trace_event("t"), "trace", O(), O(), "t"},
      {new_error_event("boom"), "error", "error", O(), "boom"},
      {new_status_event(DoneStatus::kAborted), "done", "aborted", O(), O()},
      {event_kind::ToolDenied{std::nullopt, "c2", "k", "t", nullptr}, "tool_denied", "denied", "k",
       O()},
      {event_kind::ToolDenied{"no", "c2", "k", "t", nullptr}, "tool_denied", "denied", "k", "no"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chat_event_kind_str(c.event), c.kind);
    EXPECT_EQ(chat_event_status(c.event), c.status) << c.kind;
    EXPECT_EQ(event_connector_id(c.event), c.connector) << c.kind;
    // The table has no column for the tool name: it must be present exactly when a connector id
    // is, and its value is checked once after the loop.
    EXPECT_EQ(event_tool_name(c.event).has_value(), c.connector.has_value()) << c.kind;
    EXPECT_EQ(event_content(c.event), c.content) << c.kind;
  }
  EXPECT_EQ(event_tool_name(new_tool_call_event(call, nullptr, snapshot())), "memory_search");
}

TEST(ChatEventTest, ConstructorsGiveTheWrittenForms) {
  SessionGoal child{.id = "g2",
                    .parent_id = "g1",
                    .kind = GoalKind::kStrategyDesign,
                    .summary = "design",
                    .status = GoalStatus::kPending};
  // Kind and status are left at their defaults, which the expected text shows as generic and
  // pending.
  SessionGoal root{.id = "g1", .summary = "all"};
  // Keys in the expected text are in alphabetical order, as nlohmann::json keeps object keys
  // sorted, whatever order the records list them in.
  const std::pair<ChatEvent, std::string> cases[] = {
      {new_goal_update_event(child),
       R"({"content":"design","data":{"goal_id":"g2","kind":"strategy_design","parent":"g1"},)"
       R"("status":"pending","type":"goal_update"})"},
      {new_goal_update_event(root),
       R"({"content":"all","data":{"goal_id":"g1","kind":"generic","parent":null},)"
       R"("status":"pending","type":"goal_update"})"},
      {new_trace_event("t", {{"a", 1}}), R"({"content":"t","data":{"a":1},"type":"trace"})"},
      {new_plain_trace_event("t"), R"({"content":"t","type":"trace"})"},
      {new_error_event("boom"), R"({"content":"boom","status":"error","type":"error"})"},
      {new_status_event(DoneStatus::kPending), R"({"status":"pending","type":"done"})"},
      {new_tool_result_event({"c1", "memory", "memory_search"}, {{"hits", 0}},
                             records::ToolResultStatus::kOk),
       R"({"connector_id":"memory","result":{"hits":0},"status":"ok","tool_call_id":"c1",)"
       R"("tool_name":"memory_search","type":"tool_result"})"},
  };
  for (const auto& [event, expected] : cases) EXPECT_EQ(json_text(event), expected);
}

}  // namespace
}  // namespace korvend::chat
