/*
 * Pins the JSON text of session events and host tool calls as exact strings, so a renamed key, a
 * changed order or a member that appears or vanishes fails a test. Chat events go through text_of,
 * which takes the same path as production code: wrap the kind, optionally number it, build the
 * JSON, write it compactly. The other tests cover the done event, the fallback value with its log
 * record, and the lease form of a tool call.
 */
#include "daemon/src/events/session_event.hpp"

#include <gtest/gtest.h>

#include "base/src/json_writer.hpp"
#include "base/src/log.hpp"
#include "daemon/src/events/host_tool_call.hpp"

namespace korvend::daemon {
namespace {

using namespace chat::event_kind;

// Shared by the tool_call and tool_pending cases; the expected text in snap spells out these same
// values, so the two must change together.
records::CapabilitySnapshot snapshot() {
  records::CapabilitySnapshot s;
  s.connector_id = "client_host";
  s.risk = records::CapabilityRisk::kWrite;
  s.execution_policy = records::ExecutionPolicy::kConfirm;
  s.execution_class = records::ToolOwnershipClass::kFrontendLocal;
  s.decision = records::PermissionDecision::kConfirm;
  return s;
}

std::string text_of(chat::ChatEvent kind, std::optional<std::uint64_t> seq = std::nullopt) {
  SessionEvent event = new_session_event("s1", std::move(kind));
  // new_session_event leaves the number empty, so it is set by hand here, standing in for the bus.
  event.seq = seq;
  Result<nlohmann::json> value = session_event_into_json(std::move(event));
  // A fatal assertion cannot be used in a function that returns a value, so a failed build is
  // recorded here and the empty string returned below avoids reading a missing result.
  EXPECT_TRUE(value);
  return value ? json::compact(*value) : "";
}

// The written text of every kind: keys sorted, omitted members left out, the
// fixed statuses of tool_pending and tool_denied present whatever else.
TEST(SessionEventTest, EveryKindHasOneJsonForm) {
  const std::string snap =
      R"({"connector_id":"client_host","decision":"confirm","execution_class":"frontend_local",)"
      R"("execution_policy":"confirm","risk":"write"})";
  // An absent optional and a JSON null are different inputs: Text with nullopt has no provenance
  // key, while Text with a JSON null writes "provenance":null. The treatment of a null data member
  // depends on the kind: Trace leaves it out, but GoalUpdate and ToolDenied write "data":null.
  const std::pair<chat::ChatEvent, std::string> cases[] = {
      {Text{"hello", std::nullopt}, R"({"content":"hello","session_id":"s1","type":"text","v":1})"},
      {Text{"hello", nlohmann::json{{"p", 1}}},
       R"({"content":"hello","provenance":{"p":1},"session_id":"s1","type":"text","v":1})"},
      {Text{"x", nlohmann::json(nullptr)},
       R"({"content":"x","provenance":null,"session_id":"s1","type":"text","v":1})"},
      {TextDelta{"he", std::nullopt},
       R"({"content":"he","session_id":"s1","type":"text_delta","v":1})"},
      {ReasoningDelta{"hm", std::nullopt},
       R"({"content":"hm","session_id":"s1","type":"reasoning_delta","v":1})"},
      {ToolArgumentsDelta{std::nullopt, 0, "{\"a"},
       R"({"delta":"{\"a","index":0,"session_id":"s1","type":"tool_arguments_delta","v":1})"},
      {ToolArgumentsDelta{"c1", 2, ""},
       R"({"delta":"","index":2,"session_id":"s1","tool_call_id":"c1","type":"tool_arguments_delta","v":1})"},
      {ToolCall{"c1", "client_host", "watchlist_add", {{"keyword", "gold"}}, snapshot()},
       R"({"args":{"keyword":"gold"},"connector_id":"client_host","provenance":)" + snap +
           R"(,"session_id":"s1","tool_call_id":"c1","tool_name":"watchlist_add","type":"tool_call","v":1})"},
      {ToolResult{"c1",
                  "memory",
                  "memory_search",
                  {{"hits", 0}},
                  records::ToolResultStatus::kRequiresClientHost},
       R"({"connector_id":"memory","result":{"hits":0},"session_id":"s1","status":"requires_client_host",)"
       R"("tool_call_id":"c1","tool_name":"memory_search","type":"tool_result","v":1})"},
      {ToolPending{"needs approval", "c1", "client_host", "watchlist_add", nullptr, snapshot()},
       R"({"args":null,"connector_id":"client_host","content":"needs approval","provenance":)" +
           snap +
           R"(,"session_id":"s1","status":"pending","tool_call_id":"c1","tool_name":"watchlist_add","type":"tool_pending","v":1})"},
      {GoalUpdate{"goal", "in_progress", nullptr},
       R"({"content":"goal","data":null,"session_id":"s1","status":"in_progress","type":"goal_update","v":1})"},
      {Trace{"t", nullptr}, R"({"content":"t","session_id":"s1","type":"trace","v":1})"},
      {Trace{"t", nlohmann::json::object()},
       R"({"content":"t","data":{},"session_id":"s1","type":"trace","v":1})"},
      {ErrorMessage{"boom"},
       R"({"content":"boom","session_id":"s1","status":"error","type":"error","v":1})"},
      {Done{DoneStatus::kPending}, R"({"session_id":"s1","status":"pending","type":"done","v":1})"},
      {ToolDenied{std::nullopt, "c1", "k", "t", {{"reason", "policy"}}},
       R"({"connector_id":"k","data":{"reason":"policy"},"session_id":"s1","status":"denied",)"
       R"("tool_call_id":"c1","tool_name":"t","type":"tool_denied","v":1})"},
      {ToolDenied{"no", "c1", "k", "t", nullptr},
       R"({"connector_id":"k","content":"no","data":null,"session_id":"s1","status":"denied",)"
       R"("tool_call_id":"c1","tool_name":"t","type":"tool_denied","v":1})"},
  };
  // A mismatch does not stop the loop, so one run reports every kind whose text changed.
  for (const auto& [kind, expected] : cases) EXPECT_EQ(text_of(kind), expected);
  // With a number set, seq sorts between content and session_id. The newline in the content is
  // written as a backslash and an n, so the event's text stays on a single line.
  EXPECT_EQ(text_of(Text{"a\nb", std::nullopt}, 42),
            R"({"content":"a\nb","seq":42,"session_id":"s1","type":"text","v":1})");
}

// The cast from an index ties the test to the enum's order: 0 must be completed and 3 aborted, so
// reordering DoneStatus fails here. A status added at the end is not covered until names and the
// loop bound grow.
TEST(SessionEventTest, DoneValueNamesTheStatusByIndex) {
  const char* names[] = {"completed", "pending", "error", "aborted"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(
        json::compact(done_event_value("s9", static_cast<DoneStatus>(i))),
        std::string(R"({"session_id":"s9","status":")") + names[i] + R"(","type":"done","v":1})");
  }
}

TEST(SessionEventTest, FallbackIsAnErrorValueAndIsLoggedOnce) {
  std::vector<std::string> lines;
  log::set_line_writer([&](std::string_view line) { lines.emplace_back(line); });
  nlohmann::json value = sse_frame_fallback(korvend::Error("bad float"));
  // The writer captures lines by reference, so it is removed before that vector goes out of scope.
  log::set_line_writer(nullptr);
  EXPECT_EQ(json::compact(value),
            R"({"content":"internal event serialization failed: bad float","status":"error",)"
            R"("type":"error","v":1})");
  // Fatal on purpose: the checks below index lines[0], which does not exist if nothing was logged.
  ASSERT_EQ(lines.size(), 1u);
  // Only fragments of the record are matched, so its other fields may change without failing the
  // test.
  EXPECT_NE(lines[0].find(R"("level":"ERROR")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("SSE 事件序列化失败，已降级为 error 帧"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("error":"bad float")"), std::string::npos);
}

TEST(SessionEventTest, LeaseIsAToolCallEventWithItsLeaseFields) {
  // Designated initialisers must follow the declaration order of the struct; taken is skipped and
  // keeps its default of false.
  HostToolCallLease lease{.leased_at_ms = std::nullopt,
                          .tool_call_id = "c1",
                          .session_id = "s1",
                          .connector_id = "client_host",
                          .tool_name = "layout_inspect",
                          .args = {{"pageKey", "chart"}},
                          .requested_at_ms = 1000,
                          .decision = records::PermissionDecision::kAllow,
                          .execution_policy = records::ExecutionPolicy::kAuto};
  // The lease has not been handed out yet, so leased_at_ms must be missing from the text.
  EXPECT_EQ(json::compact(host_tool_call_to_json(lease)),
            R"({"args":{"pageKey":"chart"},"connector_id":"client_host","decision":"allow",)"
            R"("execution_policy":"auto","requested_at_ms":1000,"session_id":"s1",)"
            R"("tool_call_id":"c1","tool_name":"layout_inspect","type":"tool_call","v":1})");
  lease.leased_at_ms = 1500;
  // Indexing the returned object yields null if the key is missing, so an omission shows up as a
  // failed comparison with 1500.
  EXPECT_EQ(host_tool_call_to_json(lease)["leased_at_ms"], 1500);
}

}  // namespace
}  // namespace korvend::daemon
