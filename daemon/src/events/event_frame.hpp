// EventFrame: one published session event together with its server-sent-event
// frame, written once by the publisher and shared, read-only, by every stream
// that receives it: a session followed by a hundred clients serialises each
// event once, not a hundred times, and its channel hands out a pointer, not a
// copy of the JSON.
//
// Immutable once made; thread-safe to share.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/src/async/broadcast.hpp"

namespace korvend::daemon {

struct EventFrame {
  nlohmann::json event;
  // event_seq(event): set for stored events.
  std::optional<std::int64_t> seq;
  // sse_frame_from_event(event).
  std::string frame;
};

using SharedEventFrame = std::shared_ptr<const EventFrame>;
// The channel of a followed session.
using EventFrameBroadcast = Broadcast<SharedEventFrame>;

SharedEventFrame make_event_frame(nlohmann::json event);

}  // namespace korvend::daemon
