/*
 * Computes an event's number and SSE text once, at construction, and hands them out behind a
 * shared pointer to const.
 */
#include "daemon/src/events/event_frame.hpp"

#include "daemon/src/events/sse.hpp"

namespace korvend::daemon {

EventFrame::EventFrame(const nlohmann::json& event)
    : seq_(event_seq(event)), frame_(sse_frame_from_event(event)) {}

// seq_ is declared before frame_, so it is already set when the frame's initialiser reads it.
EventFrame::EventFrame(const nlohmann::json& event, std::string_view compact)
    : seq_(event_seq(event)), frame_(sse_frame_from_text(compact, seq_)) {}

SharedEventFrame make_event_frame(const nlohmann::json& event) {
  return std::make_shared<const EventFrame>(event);
}

SharedEventFrame make_event_frame(const nlohmann::json& event, std::string_view compact) {
  return std::make_shared<const EventFrame>(event, compact);
}

}  // namespace korvend::daemon
