// SessionEvent: one step of a session run as the client sees it, and the one
// JSON form every event takes on the wire and in the `session_events` table.
//
// The JSON object holds `v`, `session_id`, `seq` (only once stored) and the
// event's own JSON form (`type` and the fields of its kind, see
// core/src/chat/events.hpp), written as a dynamic value (keys sorted by
// bytes, compact).
//
// Plain values owned by their holder; the functions are pure and thread-safe
// (sse_frame_fallback also writes one log record).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/src/error.hpp"
#include "core/src/chat/events.hpp"

namespace korvend::daemon {

using chat::DoneStatus;

struct SessionEvent {
  std::uint8_t v = 1;
  std::string session_id;
  std::optional<std::uint64_t> seq;  // set by the bus once stored
  chat::ChatEvent kind;
};

// A new event of the session: v 1, no seq.
SessionEvent new_session_event(std::string session_id, chat::ChatEvent kind);

// The event's JSON object, or the error of building it.
Result<nlohmann::json> session_event_into_json(SessionEvent event);

// The JSON object of a chat event of the session (v 1, no seq), or, when it
// cannot be built, the fallback value below.
nlohmann::json session_event_value(std::string session_id, chat::ChatEvent kind);

// Logs the failure once at error level and returns the value producers
// publish instead of an event that could not be turned into JSON:
// {"content":"internal event serialization failed: <error>","status":"error",
//  "type":"error","v":1} (no session id, no seq).
nlohmann::json sse_frame_fallback(const Error& error);

// The JSON of a `done` event for the session; never fails.
nlohmann::json done_event_value(const std::string& session_id, DoneStatus status);

}  // namespace korvend::daemon
