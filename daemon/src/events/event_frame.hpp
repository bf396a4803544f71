// EventFrame: one published session event together with its server-sent-event
// frame, shared read-only by every stream that receives it. The frame is
// written once, by the first stream that needs it, off the publisher's path:
// a session followed by a hundred clients serialises each event once, not a
// hundred times, and its channel hands out a pointer, not a copy of the JSON.
//
// Thread-safe to share; frame() may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/src/async/broadcast.hpp"

namespace korvend::daemon {

class EventFrame {
 public:
  explicit EventFrame(nlohmann::json event);
  EventFrame(const EventFrame&) = delete;
  EventFrame& operator=(const EventFrame&) = delete;

  const nlohmann::json& event() const { return event_; }
  // event_seq(event()): set for stored events.
  std::optional<std::int64_t> seq() const { return seq_; }
  // sse_frame_from_event(event()), made on the first call.
  const std::string& frame() const;

 private:
  nlohmann::json event_;
  std::optional<std::int64_t> seq_;
  // Not std::call_once: its completion wakes waiters with a system call
  // every time, once per event; an uncontended mutex makes none.
  mutable std::atomic<bool> framed_{false};
  mutable std::mutex framing_;
  mutable std::string frame_;
};

using SharedEventFrame = std::shared_ptr<const EventFrame>;
// The channel of a followed session.
using EventFrameBroadcast = Broadcast<SharedEventFrame>;

SharedEventFrame make_event_frame(nlohmann::json event);

}  // namespace korvend::daemon
