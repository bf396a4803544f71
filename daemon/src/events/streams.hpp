// The four event-stream bodies: a session's events, the dashboard, a client
// host's tool calls and a research run's progress. Each is an
// http::BodyStream producing SSE frames (sse.hpp) one by one as the HTTP
// layer asks for them; the route gathers the inputs and subscribes the
// receiver before handing them over.
//
// A body owns its receiver; destroying the body (the client went away, the
// stream ended) releases the subscription at once. next() is called by one
// task at a time and may be cancelled while it waits, losing nothing.
// Lag is reported in band and never ends a stream; only a closed channel (or
// the client leaving) does. The session and host streams send a keep-alive
// comment every interval, whatever else was sent, from one timer per stream.
// A session stream sends each live event's frame as the publisher made it
// (event_frame.hpp), without serialising it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/src/async/broadcast.hpp"
#include "daemon/src/events/event_frame.hpp"
#include "daemon/src/events/host_tool_call.hpp"
#include "daemon/src/events/session_event.hpp"
#include "daemon/src/http/message.hpp"

namespace korvend::daemon {

inline constexpr std::chrono::steady_clock::duration kKeepAliveInterval = std::chrono::seconds(15);

struct SessionStreamInputs {
  // Stored events after the client's cursor, in seq order (or one error
  // event when loading them failed).
  std::vector<nlohmann::json> replay_first;
  // Events stored after last_seq, read after the terminal check; empty while
  // the session runs or once a `done` was found.
  std::vector<nlohmann::json> replay_second;
  std::string session_id;
  // Subscribed before replay_first was read.
  EventFrameBroadcast::Receiver receiver;
  // The highest seq of replay_first, else the client's cursor; live events
  // numbered at or below it were replayed already.
  std::int64_t last_seq = 0;
  bool done_seen = false;
  // Absent while the session is live.
  std::optional<DoneStatus> terminal_status;
};

// Replays both lists; then, for a finished session, a `done` frame unless
// one was replayed, and the end; for a live one, the live events (those
// numbered at or below last_seq dropped), lag error frames and keep-alives.
std::shared_ptr<http::BodyStream> session_stream(
    SessionStreamInputs inputs, std::chrono::steady_clock::duration keepalive = kKeepAliveInterval);

// {"type":"connected"} first, then every value as a plain data frame, and
// {"missed":n,"type":"refresh"} after losing n values. No keep-alive.
std::shared_ptr<http::BodyStream> dashboard_stream(Broadcast<nlohmann::json>::Receiver receiver);

// Each lease handed to this connection, then the host's live tool calls, lag
// error frames and keep-alives.
std::shared_ptr<http::BodyStream> host_stream(
    std::vector<HostToolCallLease> leases, Broadcast<nlohmann::json>::Receiver receiver,
    std::chrono::steady_clock::duration keepalive = kKeepAliveInterval);

// Every value as a plain data frame, and {"content":"research stream lagged
// by n messages","type":"error"} after losing n values; ends once the channel
// is closed and drained. No keep-alive.
std::shared_ptr<http::BodyStream> research_run_stream(Broadcast<nlohmann::json>::Receiver receiver);

}  // namespace korvend::daemon
