// Opening a client's stream of one session: where its replay starts, the
// replay itself, whether the session is finished, and a receiver subscribed
// before anything is read, so no event published meanwhile can be missed
// (one published during the replay may arrive twice; the stream body drops
// the live copy by its number).
//
// Functions take the shared state, which must outlive their awaits; store
// work runs on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/src/events/streams.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

// The "last-event-id" header's cursor: visible ASCII that, trimmed, reads as
// a signed 64-bit integer; anything else gives nothing.
std::optional<std::int64_t> parse_last_event_id(std::string_view header);

// after_seq when given, else the header when it reads, else 0.
std::int64_t stream_cursor(std::optional<std::int64_t> after_seq,
                           std::optional<std::string_view> last_event_id);

struct Replay {
  std::vector<nlohmann::json> events;
  // The highest row number read, also of rows that did not parse.
  std::optional<std::int64_t> last_row_seq;
};

// The stored events after `after`, in seq order. A load that fails becomes
// one error event "failed to load session events: <error>" without a seq; a
// single row that no longer parses is skipped (its number still counts in
// last_row_seq), while the other rows are replayed.
boost::asio::awaitable<Replay> load_replay_events(const AppState& state, std::string session_id,
                                                  std::int64_t after);

// True when some event's "type" is the string "done".
bool has_done_event(const std::vector<nlohmann::json>& events);

// How the session stands for its stream: completed, error or aborted when it
// is finished; nothing while it runs, waits for an approval, has no readable
// status, or is "open" without ever having stored an event (just created, or
// about to start its first run).
boost::asio::awaitable<std::optional<DoneStatus>> session_terminal_status(const AppState& state,
                                                                          std::string session_id);

// Subscribes, replays after `cursor`, judges the session and re-reads what
// was stored meanwhile for a finished one.
boost::asio::awaitable<SessionStreamInputs> open_session_stream(const AppState& state,
                                                                std::string session_id,
                                                                std::int64_t cursor);

}  // namespace korvend::daemon
