// Server-sent-event frames of every event stream: a `data:` line holding the
// event's compact JSON, an `id:` line for stored events only, and the blank
// line that ends the frame. No event-name line is ever written. Streams are
// answered with content type "text/event-stream" and "no-cache".
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "daemon/src/http/message.hpp"

namespace korvend::daemon {

// The event's `seq` when it is an integer that fits a signed 64-bit number.
std::optional<std::int64_t> event_seq(const nlohmann::json& event);

// "data: <json>\n", then "id: <seq>\n" when event_seq() has one, then "\n".
std::string sse_frame_from_event(const nlohmann::json& event);
// The same frame from the event's compact JSON and its seq.
std::string sse_frame_from_text(std::string_view compact, std::optional<std::int64_t> seq);
// "data: <json>\n\n", whatever the value holds.
std::string sse_data_frame(const nlohmann::json& value);
// ": keepalive\n\n"
std::string keepalive_frame();

// 200 with the event-stream headers and the body.
http::Response sse_response(std::shared_ptr<http::BodyStream> body);

}  // namespace korvend::daemon
