/*
 * Wraps a chat event in the session envelope and turns it into one JSON object.
 * session_event_into_json does the building and reports failure; session_event_value and
 * done_event_value go through it and put a substitute value in place of an error, so their callers
 * have none to handle.
 */
#include "daemon/src/events/session_event.hpp"

#include "base/src/log.hpp"

namespace korvend::daemon {

SessionEvent new_session_event(std::string session_id, chat::ChatEvent kind) {
  return SessionEvent{
      .v = 1, .session_id = std::move(session_id), .seq = std::nullopt, .kind = std::move(kind)};
}

Result<nlohmann::json> session_event_into_json(SessionEvent event) {
  Result<nlohmann::json> value = chat::chat_event_to_json(event.kind);
  if (!value) return value;
  nlohmann::json& out = *value;
  // Written after the kind's own members, so the envelope wins if a kind ever uses one of these
  // names.
  out["v"] = event.v;
  out["session_id"] = std::move(event.session_id);
  if (event.seq) out["seq"] = *event.seq;
  return value;
}

nlohmann::json session_event_value(std::string session_id, chat::ChatEvent kind) {
  Result<nlohmann::json> value =
      session_event_into_json(new_session_event(std::move(session_id), std::move(kind)));
  return value ? std::move(*value) : sse_frame_fallback(value.error());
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
      session_event_into_json(new_session_event(session_id, chat::new_status_event(status)));
  // The substitute below keeps the type done and the session id, which the value of
  // sse_frame_fallback lacks.
  if (value) return std::move(*value);
  return nlohmann::json{{"v", 1},
                        {"session_id", session_id},
                        {"type", "done"},
                        {"status", std::string(chat::done_status_name(status))}};
}

}  // namespace korvend::daemon
