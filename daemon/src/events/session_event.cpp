#include "daemon/src/events/session_event.hpp"

#include <exception>

#include "base/src/log.hpp"

namespace korvend::daemon {

namespace event_kind {

constexpr auto json_record(json::Tag<Text>) {
  return json::record<Text>("Text", json::required("content", &Text::content),
                            json::defaulted("provenance", &Text::provenance).omit_when_none());
}
constexpr auto json_record(json::Tag<TextDelta>) {
  using K = TextDelta;
  return json::record<K>("TextDelta", json::required("content", &K::content),
                         json::defaulted("provenance", &K::provenance).omit_when_none());
}
constexpr auto json_record(json::Tag<ReasoningDelta>) {
  using K = ReasoningDelta;
  return json::record<K>("ReasoningDelta", json::required("content", &K::content),
                         json::defaulted("provenance", &K::provenance).omit_when_none());
}
constexpr auto json_record(json::Tag<ToolArgumentsDelta>) {
  using K = ToolArgumentsDelta;
  return json::record<K>("ToolArgumentsDelta",
                         json::defaulted("tool_call_id", &K::tool_call_id).omit_when_none(),
                         json::required("index", &K::index), json::required("delta", &K::delta));
}
constexpr auto json_record(json::Tag<ToolCall>) {
  using K = ToolCall;
  return json::record<K>(
      "ToolCall", json::required("tool_call_id", &K::tool_call_id),
      json::required("connector_id", &K::connector_id), json::required("tool_name", &K::tool_name),
      json::required("args", &K::args), json::required("provenance", &K::provenance));
}
constexpr auto json_record(json::Tag<ToolResult>) {
  using K = ToolResult;
  return json::record<K>(
      "ToolResult", json::required("tool_call_id", &K::tool_call_id),
      json::required("connector_id", &K::connector_id), json::required("tool_name", &K::tool_name),
      json::required("result", &K::result), json::required("status", &K::status));
}
constexpr auto json_record(json::Tag<ToolPending>) {
  using K = ToolPending;
  return json::record<K>(
      "ToolPending", json::required("content", &K::content),
      json::required("tool_call_id", &K::tool_call_id),
      json::required("connector_id", &K::connector_id), json::required("tool_name", &K::tool_name),
      json::required("args", &K::args), json::required("provenance", &K::provenance));
}
constexpr auto json_record(json::Tag<GoalUpdate>) {
  using K = GoalUpdate;
  return json::record<K>("GoalUpdate", json::required("content", &K::content),
                         json::required("status", &K::status), json::required("data", &K::data));
}
constexpr auto json_record(json::Tag<Trace>) {
  return json::record<Trace>("Trace", json::required("content", &Trace::content),
                             json::defaulted("data", &Trace::data).omit_when_none());
}
constexpr auto json_record(json::Tag<ErrorMessage>) {
  return json::record<ErrorMessage>("ErrorMessage",
                                    json::required("content", &ErrorMessage::content),
                                    json::required("status", &ErrorMessage::status));
}
constexpr auto json_record(json::Tag<Done>) {
  return json::record<Done>("Done", json::required("status", &Done::status));
}
constexpr auto json_record(json::Tag<ToolDenied>) {
  using K = ToolDenied;
  return json::record<K>("ToolDenied", json::defaulted("content", &K::content).omit_when_none(),
                         json::required("tool_call_id", &K::tool_call_id),
                         json::required("connector_id", &K::connector_id),
                         json::required("tool_name", &K::tool_name),
                         json::required("data", &K::data));
}

constexpr auto json_union(json::Tag<SessionEventKind>) {
  return json::tagged_union<SessionEventKind>(
      "SessionEventKind", "type", "text", "text_delta", "reasoning_delta", "tool_arguments_delta",
      "tool_call", "tool_result", "tool_pending", "goal_update", "trace", "error", "done",
      "tool_denied");
}

}  // namespace event_kind

std::string_view done_status_name(DoneStatus status) {
  switch (status) {
    case DoneStatus::kCompleted:
      return "completed";
    case DoneStatus::kPending:
      return "pending";
    case DoneStatus::kError:
      return "error";
    case DoneStatus::kAborted:
      return "aborted";
  }
  return "error";
}

SessionEvent new_session_event(std::string session_id, SessionEventKind kind) {
  return SessionEvent{
      .v = 1, .session_id = std::move(session_id), .seq = std::nullopt, .kind = std::move(kind)};
}

SessionEvent new_trace_event(std::string session_id, std::string content, nlohmann::json data) {
  return new_session_event(std::move(session_id),
                           event_kind::Trace{std::move(content), std::move(data)});
}

Result<nlohmann::json> session_event_into_json(SessionEvent event) {
  try {
    nlohmann::json out = json::to_value(event.kind);
    // Two kinds carry a fixed status whatever the producer holds.
    if (std::holds_alternative<event_kind::ToolPending>(event.kind)) out["status"] = "pending";
    if (std::holds_alternative<event_kind::ToolDenied>(event.kind)) out["status"] = "denied";
    out["v"] = event.v;
    out["session_id"] = std::move(event.session_id);
    if (event.seq) out["seq"] = *event.seq;
    return out;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

nlohmann::json sse_frame_fallback(const Error& error) {
  log::error("korvend_daemon::session_event", "SSE 事件序列化失败，已降级为 error 帧",
             {{"error", error.message()}});
  return nlohmann::json{{"content", "internal event serialization failed: " + error.message()},
                        {"status", "error"},
                        {"type", "error"},
                        {"v", 1}};
}

nlohmann::json done_event_value(const std::string& session_id, DoneStatus status) {
  Result<nlohmann::json> value =
      session_event_into_json(new_session_event(session_id, event_kind::Done{status}));
  if (value) return std::move(*value);
  return nlohmann::json{{"v", 1},
                        {"session_id", session_id},
                        {"type", "done"},
                        {"status", std::string(done_status_name(status))}};
}

}  // namespace korvend::daemon
