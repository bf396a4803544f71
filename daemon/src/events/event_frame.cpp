#include "daemon/src/events/event_frame.hpp"

#include "daemon/src/events/sse.hpp"

namespace korvend::daemon {

SharedEventFrame make_event_frame(nlohmann::json event) {
  auto made = std::make_shared<EventFrame>();
  made->seq = event_seq(event);
  made->frame = sse_frame_from_event(event);
  made->event = std::move(event);
  return made;
}

}  // namespace korvend::daemon
