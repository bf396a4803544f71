// SessionEvent: one step of a session run as the client sees it, and the one
// JSON form every event takes on the wire and in the `session_events` table.
//
// The JSON object holds `v`, `session_id`, `seq` (only once stored), `type`
// and the fields of the kind, written as a dynamic value (keys sorted by
// bytes, compact). Fields marked "omitted" below leave their key out when
// absent instead of writing null.
//
// Plain values owned by their holder; the functions are pure and thread-safe
// (sse_frame_fallback also writes one log record).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/src/error.hpp"
#include "base/src/json_record.hpp"
#include "core/src/records/capability_snapshot.hpp"
#include "core/src/records/wire_enums.hpp"

namespace korvend::daemon {

// How a run ended, carried by a `done` event. The order is the index the
// stream route uses for its terminal codes.
enum class DoneStatus { kCompleted, kPending, kError, kAborted };
constexpr auto json_enum(json::Tag<DoneStatus>) {
  return json::enum_names<DoneStatus>("completed", "pending", "error", "aborted");
}
std::string_view done_status_name(DoneStatus status);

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
  std::string status;  // free text chosen by the producer
  nlohmann::json data;
};
struct Trace {
  std::string content;
  nlohmann::json data;  // omitted when null
};
struct ErrorMessage {
  std::string content;
  std::string status;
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

using SessionEventKind =
    std::variant<event_kind::Text, event_kind::TextDelta, event_kind::ReasoningDelta,
                 event_kind::ToolArgumentsDelta, event_kind::ToolCall, event_kind::ToolResult,
                 event_kind::ToolPending, event_kind::GoalUpdate, event_kind::Trace,
                 event_kind::ErrorMessage, event_kind::Done, event_kind::ToolDenied>;

struct SessionEvent {
  std::uint8_t v = 1;
  std::string session_id;
  std::optional<std::uint64_t> seq;  // set by the bus once stored
  SessionEventKind kind;
};

// A new event of the session: v 1, no seq.
SessionEvent new_session_event(std::string session_id, SessionEventKind kind);
// A `trace` event with that content and data.
SessionEvent new_trace_event(std::string session_id, std::string content, nlohmann::json data);

// The event's JSON object, or the error of building it.
Result<nlohmann::json> session_event_into_json(SessionEvent event);

// Logs the failure once at error level and returns the value producers
// publish instead of an event that could not be turned into JSON:
// {"content":"internal event serialization failed: <error>","status":"error",
//  "type":"error","v":1} (no session id, no seq).
nlohmann::json sse_frame_fallback(const Error& error);

// The JSON of a `done` event for the session; never fails.
nlohmann::json done_event_value(const std::string& session_id, DoneStatus status);

}  // namespace korvend::daemon
