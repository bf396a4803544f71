#include "daemon/src/events/event_frame.hpp"

#include "daemon/src/events/sse.hpp"

namespace korvend::daemon {

EventFrame::EventFrame(const nlohmann::json& event)
    : seq_(event_seq(event)), frame_(sse_frame_from_event(event)) {}

SharedEventFrame make_event_frame(const nlohmann::json& event) {
  return std::make_shared<const EventFrame>(event);
}

}  // namespace korvend::daemon
