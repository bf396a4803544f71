// EventFrame: one published session event as its server-sent-event frame,
// shared read-only by every stream that receives it. The publisher writes the
// frame once: a session followed by a hundred clients serialises each event
// once, not a hundred times, and its channel hands out a pointer, not a copy
// of the JSON. The frame keeps no JSON value: the stream that drops the last
// reference, usually on another thread than the publisher's, then frees one
// string, not every node of a JSON value (frees of memory another thread
// allocated contend for that thread's allocator lock).
//
// Thread-safe to share.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/src/async/broadcast.hpp"

namespace korvend::daemon {

class EventFrame {
 public:
  explicit EventFrame(const nlohmann::json& event);
  // The frame of `event` whose compact JSON is `compact` already (as its
  // stored row holds it): the same frame, without writing the JSON again.
  EventFrame(const nlohmann::json& event, std::string_view compact);
  EventFrame(const EventFrame&) = delete;
  EventFrame& operator=(const EventFrame&) = delete;

  // event_seq(event): set for stored events.
  std::optional<std::int64_t> seq() const { return seq_; }
  // sse_frame_from_event(event).
  const std::string& frame() const { return frame_; }

 private:
  std::optional<std::int64_t> seq_;
  std::string frame_;
};

using SharedEventFrame = std::shared_ptr<const EventFrame>;
// The channel of a followed session.
using EventFrameBroadcast = Broadcast<SharedEventFrame>;

SharedEventFrame make_event_frame(const nlohmann::json& event);
SharedEventFrame make_event_frame(const nlohmann::json& event, std::string_view compact);

}  // namespace korvend::daemon
