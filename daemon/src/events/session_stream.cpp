#include "daemon/src/events/session_stream.hpp"

#include <algorithm>

#include "base/src/async/runtime.hpp"
#include "base/src/text.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/events/sse.hpp"
#include "daemon/src/http/query.hpp"
#include "daemon/src/runs/service.hpp"
#include "daemon/src/store/pending.hpp"
#include "daemon/src/store/session_events.hpp"

namespace korvend::daemon {
namespace {

nlohmann::json load_error_event(const std::string& session_id, const std::string& detail) {
  return {{"type", "error"},
          {"session_id", session_id},
          {"status", "error"},
          {"content", "failed to load session events: " + detail}};
}

// What the store says of a session without a run; the codes of the stream
// route: nothing (live) or the finished status.
std::optional<DoneStatus> terminal_from_store(const store::Store& store,
                                              const std::string& session_id) {
  Result<std::optional<std::string>> status = store::read_session_status(store, session_id);
  if (!status || !*status) return std::nullopt;
  const std::string& text = **status;
  if (text == "completed") return DoneStatus::kCompleted;
  if (text == "aborted") return DoneStatus::kAborted;
  if (text == "failed" || text == "error") return DoneStatus::kError;
  if (text != "open" && text != "pending") return std::nullopt;
  Result<std::vector<store::PendingAction>> pending = store::list_pending_actions(store);
  if (!pending) return DoneStatus::kAborted;
  for (const store::PendingAction& action : *pending) {
    if (action.session_id == session_id) return std::nullopt;  // waits for an approval
  }
  // An "open" session that never stored an event has not run yet (it was
  // just created, or its first run is starting): it stays live. One that ran
  // and was left open by a crash counts as aborted.
  if (text == "open") {
    Result<bool> ran = store::session_has_events(store, session_id);
    if (ran && !*ran) return std::nullopt;
  }
  return DoneStatus::kAborted;
}

}  // namespace

std::optional<std::int64_t> parse_last_event_id(std::string_view header) {
  for (unsigned char c : header) {
    if (c != '\t' && (c < 0x20 || c >= 0x7F)) return std::nullopt;
  }
  Result<std::int64_t> value = http::parse_i64(text::trim(header));
  if (!value) return std::nullopt;
  return *value;
}

std::int64_t stream_cursor(std::optional<std::int64_t> after_seq,
                           std::optional<std::string_view> last_event_id) {
  if (after_seq) return *after_seq;
  if (last_event_id) {
    if (std::optional<std::int64_t> id = parse_last_event_id(*last_event_id)) return *id;
  }
  return 0;
}

boost::asio::awaitable<Replay> load_replay_events(const AppState& state, std::string session_id,
                                                  std::int64_t after) {
  const store::Store& store = state.store;
  auto load = [&store, &session_id, after] {
    return store::load_session_events_after(store, session_id, after);
  };
  Result<std::vector<store::LoadedEvent>> loaded = co_await run_blocking(std::move(load));
  Replay replay;
  if (!loaded) {
    replay.events.push_back(load_error_event(session_id, loaded.error().message()));
    co_return replay;
  }
  replay.events.reserve(loaded->size());
  for (store::LoadedEvent& event : *loaded) {
    replay.last_row_seq = event.row_seq;
    // A stored row that no longer parses is skipped, as the plain event list
    // does: an error event in its place would read as a failed session.
    if (event.value) replay.events.push_back(std::move(*event.value));
  }
  co_return replay;
}

bool has_done_event(const std::vector<nlohmann::json>& events) {
  return std::any_of(events.begin(), events.end(), [](const nlohmann::json& event) {
    if (!event.is_object()) return false;
    auto type = event.find("type");
    return type != event.end() && type->is_string() && *type == "done";
  });
}

boost::asio::awaitable<std::optional<DoneStatus>> session_terminal_status(const AppState& state,
                                                                          std::string session_id) {
  RunKey slot{RunKind::kSession, session_id};
  if (co_await state.runs->is_active(std::move(slot))) co_return std::nullopt;
  const store::Store& store = state.store;
  auto judge = [&store, &session_id] { return terminal_from_store(store, session_id); };
  co_return co_await run_blocking(std::move(judge));
}

boost::asio::awaitable<SessionStreamInputs> open_session_stream(const AppState& state,
                                                                std::string session_id,
                                                                std::int64_t cursor) {
  SessionStreamInputs in;
  in.session_id = session_id;
  in.receiver = subscribe_session_events(state, session_id);
  Replay first = co_await load_replay_events(state, session_id, cursor);
  in.replay_first = std::move(first.events);
  // The highest number replayed; a row that was reported instead of replayed
  // counts too, so the second read and the live copies skip it.
  std::optional<std::int64_t> last = first.last_row_seq;
  for (const nlohmann::json& event : in.replay_first) {
    if (std::optional<std::int64_t> seq = event_seq(event))
      last = std::max(last.value_or(*seq), *seq);
  }
  in.last_seq = last.value_or(cursor);
  in.done_seen = has_done_event(in.replay_first);
  in.terminal_status = co_await session_terminal_status(state, session_id);
  if (in.terminal_status && !in.done_seen) {
    // Picks up what was stored between the first read and the check.
    in.replay_second = (co_await load_replay_events(state, session_id, in.last_seq)).events;
    in.done_seen = has_done_event(in.replay_second);
  }
  co_return in;
}

}  // namespace korvend::daemon
