#include "daemon/src/events/event_frame.hpp"

#include "daemon/src/events/sse.hpp"

namespace korvend::daemon {

EventFrame::EventFrame(nlohmann::json event) : event_(std::move(event)), seq_(event_seq(event_)) {}

const std::string& EventFrame::frame() const {
  if (framed_.load(std::memory_order_acquire)) return frame_;
  std::lock_guard lock(framing_);
  if (!framed_.load(std::memory_order_relaxed)) {
    frame_ = sse_frame_from_event(event_);
    framed_.store(true, std::memory_order_release);
  }
  return frame_;
}

SharedEventFrame make_event_frame(nlohmann::json event) {
  return std::make_shared<const EventFrame>(std::move(event));
}

}  // namespace korvend::daemon
