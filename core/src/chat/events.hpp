// Chat events: the observable steps of a session run (streamed pieces of an
// answer, tool calls and their results, held and denied calls, goal changes,
// traces, errors and the end of the run), their payloads and JSON forms.
//
// A ChatEvent is a variant of one payload record per kind; the alternative's
// index is the kind's number and its wire name is the `type` of the event's
// JSON form. The daemon wraps an event with its session envelope (`v`,
// `session_id`, `seq`) when it publishes it.
//
// Plain values owned by their holder; the functions are pure and
// thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/src/error.hpp"
#include "base/src/json_record.hpp"
#include "core/src/chat/goals.hpp"
#include "core/src/records/capability_snapshot.hpp"
#include "core/src/records/wire_enums.hpp"

namespace korvend::chat {

// How a run ended, carried by a `done` event.
enum class DoneStatus { kCompleted, kPending, kError, kAborted };
constexpr auto json_enum(json::Tag<DoneStatus>) {
  return json::enum_names<DoneStatus>("completed", "pending", "error", "aborted");
}
std::string_view done_status_name(DoneStatus status);

// The payload of each kind. Members marked "omitted" leave their key out of
// the JSON form when absent instead of writing null.
namespace event_kind {

struct Text {
  std::string content;
  std::optional<nlohmann::json> provenance;  // omitted when absent
};
struct TextDelta {
  std::string content;
  std::optional<nlohmann::json> provenance;  // omitted when absent
};
struct ReasoningDelta {
  std::string content;
  std::optional<nlohmann::json> provenance;  // omitted when absent
};
struct ToolArgumentsDelta {
  std::optional<std::string> tool_call_id;  // omitted when absent
  std::uint64_t index = 0;
  std::string delta;
};
struct ToolCall {
  std::string tool_call_id;
  std::string connector_id;
  std::string tool_name;
  nlohmann::json args;
  records::CapabilitySnapshot provenance;
};
struct ToolResult {
  std::string tool_call_id;
  std::string connector_id;
  std::string tool_name;
  nlohmann::json result;
  records::ToolResultStatus status = records::ToolResultStatus::kOk;
};
// Written with "status":"pending" always.
struct ToolPending {
  std::string content;
  std::string tool_call_id;
  std::string connector_id;
  std::string tool_name;
  nlohmann::json args;
  records::CapabilitySnapshot provenance;
};
struct GoalUpdate {
  std::string content;
  std::string status;  // the goal's status word
  nlohmann::json data;
};
struct Trace {
  std::string content;
  nlohmann::json data;  // omitted when null
};
// Written with "status":"error" always.
struct ErrorMessage {
  std::string content;
};
struct Done {
  DoneStatus status = DoneStatus::kCompleted;
};
// Written with "status":"denied" always.
struct ToolDenied {
  std::optional<std::string> content;  // omitted when absent
  std::string tool_call_id;
  std::string connector_id;
  std::string tool_name;
  nlohmann::json data;
};

}  // namespace event_kind

using ChatEvent =
    std::variant<event_kind::Text, event_kind::TextDelta, event_kind::ReasoningDelta,
                 event_kind::ToolArgumentsDelta, event_kind::ToolCall, event_kind::ToolResult,
                 event_kind::ToolPending, event_kind::GoalUpdate, event_kind::Trace,
                 event_kind::ErrorMessage, event_kind::Done, event_kind::ToolDenied>;

// The ids of one tool call as its events carry them.
struct ToolCallIds {
  std::string tool_call_id;
  std::string connector_id;
  std::string tool_name;
};

ChatEvent new_text_event(std::string content);
ChatEvent new_tool_call_event(ToolCallIds call, nlohmann::json args,
                              records::CapabilitySnapshot snapshot);
ChatEvent new_tool_result_event(ToolCallIds call, nlohmann::json result,
                                records::ToolResultStatus status);
// Content: the goal's summary; data {"goal_id", "kind", "parent"} (parent
// null for a root goal).
ChatEvent new_goal_update_event(const SessionGoal& goal);
// A call held for approval; content "awaiting approval for <tool> (<connector>)".
ChatEvent new_tool_pending_event(ToolCallIds call, nlohmann::json args,
                                 records::CapabilitySnapshot provenance);
ChatEvent new_trace_event(std::string content, nlohmann::json data);
// A trace without data.
ChatEvent new_plain_trace_event(std::string content);
// The live sign of a model request about to be tried again: a trace with the
// notice as content and data {"ephemeral": true, "source": "model_retry"},
// sent to followers and never stored, as other progress is.
ChatEvent model_retry_trace_event(std::string notice);
ChatEvent new_error_event(std::string content);
ChatEvent new_status_event(DoneStatus status);

// The wire name of the event's kind: "text", "text_delta", ... "tool_denied".
std::string_view chat_event_kind_str(const ChatEvent& event);

// The status word: a tool result's status, "pending" for a held call,
// "denied" for a denied one, "error" for an error, the done status, and a
// goal update's status when it is "pending", "active", "done" or "failed"
// ("unknown" otherwise); none for the other kinds.
std::optional<std::string> chat_event_status(const ChatEvent& event);

// The connector id and tool name of a tool_call, tool_result, tool_pending
// or tool_denied event; none for the other kinds.
std::optional<std::string> event_connector_id(const ChatEvent& event);
std::optional<std::string> event_tool_name(const ChatEvent& event);

// The text of the event: the content of a text, delta, tool_pending,
// goal_update, trace or error event, the delta of a tool_arguments_delta,
// the content of a tool_denied event when it has one; none for tool_call,
// tool_result and done.
std::optional<std::string> event_content(const ChatEvent& event);

// The event's JSON object without the session envelope: "type" and the
// payload's members (keys sorted), or the error of writing it.
Result<nlohmann::json> chat_event_to_json(const ChatEvent& event);

}  // namespace korvend::chat
