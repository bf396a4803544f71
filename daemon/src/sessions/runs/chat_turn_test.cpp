/*
 * Checks what a turn makes of its body's events and how a single planned call runs. The first two
 * tests feed handmade event lists to helper functions and compare the read-backs, the published
 * JSON, the summaries and the stored statuses. The last one drives run_turn_body on a test state
 * in a temporary directory, with a planner that replays scripted outcomes, and reads the returned
 * events or error.
 */
#include "daemon/src/sessions/runs/chat_turn.hpp"

#include <gtest/gtest.h>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"
#include "base/src/json_writer.hpp"
#include "core/src/planner/testing.hpp"
#include "core/src/tools/builtin_capabilities.hpp"
#include "daemon/src/events/session_event.hpp"
#include "daemon/src/sessions/runs/run_close.hpp"
#include "daemon/src/state_testing.hpp"

namespace korvend::daemon {
namespace {

// Comparing the serialized text covers every field at once. The object keys come out sorted, which
// is why the expected strings run content, session_id, type, v.
std::vector<std::string> texts(const std::vector<nlohmann::json>& values) {
  std::vector<std::string> out;
  for (const nlohmann::json& value : values) out.push_back(json::compact(value));
  return out;
}

// The turn's events in publishing order, each as the session event JSON the
// turn's ports publish.
std::vector<nlohmann::json> turn_events_to_publish(
    const std::string& session_id, const std::optional<chat::ChatEvent>& context_trace,
    const std::optional<std::string>& capability_sync_error,
    const std::vector<chat::ChatEvent>& events) {
  std::vector<nlohmann::json> out;
  for (chat::ChatEvent& event :
       chat::turn_events_in_order(context_trace, capability_sync_error, events)) {
    out.push_back(session_event_value(session_id, std::move(event)));
  }
  return out;
}

// What a turn does with the events of its body: one read-back per tool
// result, the traces in front of the events it publishes, and the summary
// of the final transition.
TEST(ChatTurnTest, BodyEventsGiveReadbacksPublishedEventsAndSummary) {
  // Two of the four events are tool results, and only those give read-backs. The second has a null
  // result and still counts, since the read-back reports its status.
  std::vector<chat::ChatEvent> events = {
      chat::new_text_event("Received."),
      chat::new_tool_result_event({"c1", "memory", "memory_search"}, {{"hits", 0}},
                                  records::ToolResultStatus::kOk),
      chat::new_tool_result_event({"c2", "client_host", "layout_inspect"}, nullptr,
                                  records::ToolResultStatus::kRequiresClientHost),
      chat::new_status_event(chat::DoneStatus::kCompleted),
  };
  std::vector<ToolReadback> readbacks = tool_readbacks(events);
  // Stops the test here on a wrong count, because the lines below index both elements.
  ASSERT_EQ(readbacks.size(), 2u);
  EXPECT_EQ(readbacks[0].status, "ok");
  EXPECT_EQ(readbacks[0].detail, "connector=memory;tool=memory_search;status=ok");
  EXPECT_EQ(readbacks[1].detail,
            "connector=client_host;tool=layout_inspect;status=requires_client_host");

  std::vector<chat::ChatEvent> text_only = {chat::new_text_event("hi")};
  // The context trace comes first, then the connector failure, then the body's events. The failure
  // is published as a trace with a prefix, not as an error, so it does not make the turn look
  // failed.
  EXPECT_EQ(texts(turn_events_to_publish("s1", chat::new_plain_trace_event("ctx"),
                                         "mcp connector `x` list tools failed: down", text_only)),
            (std::vector<std::string>{
                R"({"content":"ctx","session_id":"s1","type":"trace","v":1})",
                R"({"content":"connector capability sync degraded: mcp connector `x` list tools )"
                R"(failed: down","session_id":"s1","type":"trace","v":1})",
                R"({"content":"hi","session_id":"s1","type":"text","v":1})"}));
  // With neither trace given, only the body's one event is left.
  EXPECT_EQ(texts(turn_events_to_publish("s1", std::nullopt, std::nullopt, text_only)).size(), 1u);

  // The summary counts every event, the closing status included, hence 4 and not the 2 tool
  // results. A failed turn gives its error text instead.
  EXPECT_EQ(turn_summary(events), "events=4");
  EXPECT_EQ(turn_summary(TurnResult(std::unexpect, "session aborted")), "error=session aborted");
  // The stored status follows the closing `done` alone: a run that ended
  // in its budget ended in error.
  const std::pair<chat::DoneStatus, std::string> statuses[] = {
      {chat::DoneStatus::kCompleted, "completed"},
      {chat::DoneStatus::kPending, "pending"},
      {chat::DoneStatus::kAborted, "aborted"},
      {chat::DoneStatus::kError, "error"},
  };
  for (const auto& [done, status] : statuses) {
    EXPECT_EQ(session_status_for_done("s1", done), status);
  }
  // The same kPending that is stored as "pending" for "s1" is stored as "completed" for an
  // evaluation scenario's session.
  EXPECT_EQ(session_status_for_done("eval_scn_1", chat::DoneStatus::kPending), "completed");
}

// Only a list holding a no-tool error is answered in text; what is shown
// before the answer.
TEST(ChatTurnTest, EventsBeforeATextAnswer) {
  // Renders an event as its kind, a space and its content; an event without content leaves the
  // space at the end.
  auto kinds = [](const std::vector<chat::ChatEvent>& events) {
    std::vector<std::string> out;
    for (const chat::ChatEvent& e : events) {
      out.push_back(std::string(chat::chat_event_kind_str(e)) + " " +
                    chat::event_content(e).value_or(""));
    }
    return out;
  };
  // Four events go in and two come out: the no-tool error and the closing status are left out,
  // while the text and the trace before them stay.
  std::optional<std::vector<chat::ChatEvent>> shown = events_before_text_answer(
      {chat::new_text_event("Received."), chat::new_plain_trace_event("planner usage"),
       chat::new_error_event("planner did not select a tool"),
       chat::new_status_event(chat::DoneStatus::kCompleted)});
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(kinds(*shown), (std::vector<std::string>{"text Received.", "trace planner usage"}));

  // A policy refusal is an error too, but not the no-tool one, so there is nothing to answer in
  // text.
  EXPECT_FALSE(
      events_before_text_answer({chat::new_text_event("Received."),
                                 chat::new_error_event("planned tool is not allowed by policy: x"),
                                 chat::new_status_event(chat::DoneStatus::kCompleted)}));
  // A text that merely mentions the words is no error.
  EXPECT_FALSE(events_before_text_answer({chat::new_text_event("planner did not select a tool"),
                                          chat::new_status_event(chat::DoneStatus::kCompleted)}));
}

// The single planned call of a turn without the agentic loop, executed by
// the daemon's own executor.
TEST(ChatTurnTest, TheSingleCallRunsOnTheExecutor) {
  // Declared first and so destroyed last: the directory outlives the state and the runtime that
  // use it.
  store::testing::TempDir tmp;
  AppState state = testing::make_test_state(tmp.path());
  testing::add_session_row(state, "s1");
  Runtime runtime;
  // Each call builds a fresh input on the same state and session. `agentic` stays false, which
  // selects the single planned call, and no reservation is given. The policy holds memory_search
  // alone, so a plan for any other tool is refused.
  auto run = [&](std::shared_ptr<planner::Planner> planner) {
    TurnBodyInput input;
    input.request.session_id = "s1";
    input.request.message = "what do I remember";
    input.request.policy.capabilities = {tools::memory_search_capability()};
    input.planner = std::move(planner);
    return async_test::run_with_deadline(runtime, run_turn_body(state, std::move(input)));
  };

  auto planner = std::make_shared<planner::testing::ScriptedJsonPlanner>();
  // The outcomes are used in the order added: "nope" is refused and costs one repair retry, then
  // memory_search is accepted. That gives two usage traces, attempt 1 and attempt 2, with the
  // retry trace between them.
  planner->add(planner::testing::tool_plan_outcome("nope"));
  planner->add(planner::testing::tool_plan_outcome("memory_search", {{"query", "remember"}}));
  TurnResult result = run(planner);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  std::vector<std::string> lines;
  for (const chat::ChatEvent& e : *result) {
    // Falls back from the content to the status and then to nothing, which gives "tool_result ok",
    // "done completed" and the bare "tool_call " with its trailing space.
    lines.push_back(std::string(chat::chat_event_kind_str(e)) + " " +
                    chat::event_content(e).value_or(chat::chat_event_status(e).value_or("")));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "text Received. Planning connector tool call.",
                       "trace planner usage: attempt=1, input_tokens=10, output_tokens=2, "
                       "total_tokens=unknown",
                       "trace planner repair retry 1: planned tool is not available or not "
                       "allowed: nope",
                       "trace planner usage: attempt=2, input_tokens=10, output_tokens=2, "
                       "total_tokens=unknown",
                       "tool_call ", "tool_result ok", "trace connector tool completed",
                       "done completed"}));
  // Index 5 is the tool result in the list above: text, usage, retry, usage, tool_call,
  // tool_result. std::get throws if another kind stands there.
  const auto& executed = std::get<chat::event_kind::ToolResult>((*result)[5]);
  EXPECT_EQ(executed.connector_id, "memory");
  EXPECT_TRUE(executed.result.is_object()) << executed.result;

  // The planner's error ends the turn with its text; no planner, with
  // "no planner configured".
  auto failing = std::make_shared<planner::testing::ScriptedJsonPlanner>();
  // The error wraps a cause, but message() yields the outer text alone, so "connection refused" is
  // not part of what is expected below.
  failing->add(fail(Error("LLM planner request failed", Error("connection refused"))));
  // Both pairs name the base pointer type, since the braced list needs one element type. The
  // second pointer is empty and stands for a turn without a planner.
  for (auto [planner, error] :
       {std::pair{std::shared_ptr<planner::Planner>(failing), "LLM planner request failed"},
        std::pair{std::shared_ptr<planner::Planner>(), "no planner configured"}}) {
    TurnResult failed = run(planner);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), error);
  }
}

}  // namespace
}  // namespace korvend::daemon
