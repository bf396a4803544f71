// For tests: the event a frame carries, read back from its "data: " line.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "daemon/src/events/event_frame.hpp"

namespace korvend::daemon::testing {

inline nlohmann::json frame_event(const EventFrame& frame) {
  const std::string& text = frame.frame();
  const std::size_t start = text.find("data: ") + 6;
  return nlohmann::json::parse(text.substr(start, text.find('\n', start) - start));
}

}  // namespace korvend::daemon::testing
