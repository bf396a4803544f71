/*
 * Publishes session events to live receivers and stores the durable ones first.
 * `publish_session_event` sorts events with `is_broadcast_only`: transient ones go straight to
 * `broadcast`, the others pass through the store under `event_persist_lock`. Where both locks are
 * needed, that one is taken before the lock of the channel map, and the order must stay so.
 * Channels are created only when someone asks for a sender or a receiver, and entries without
 * receivers are swept whenever the map is used for sending or subscribing. MCP progress
 * notifications join the same path as ephemeral traces.
 */
#include "daemon/src/event_bus.hpp"

#include <exception>

#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "daemon/src/session_event.hpp"
#include "daemon/src/store/session_events.hpp"

namespace korvend::daemon {
namespace {

constexpr std::string_view kTarget = "korvend_daemon::event_bus";

// Sends to the session's live receivers. This is the sender lookup, the send
// and the pruning of a send that reached nobody, done under one hold of the
// channel map: a send never waits, and the channel's own lock is not taken
// again for a clone of the sender that would live only for this send.
boost::asio::awaitable<void> broadcast(const AppState& state, const std::string& session_id,
                                       const nlohmann::json& event) {
  auto channels = co_await state.session_channels->lock();
  // Sweeps idle channels of all sessions, not just this one, so entries whose receivers left do
  // not pile up.
  std::erase_if(*channels, [](const auto& entry) { return entry.second.receiver_count() == 0; });
  auto it = channels->find(session_id);
  // A channel made now would have no receiver: the send would fail and the
  // entry be pruned at once, so nobody is told anything.
  if (it == channels->end()) co_return;
  if (it->second.send(event) == 0) channels->erase(it);
}

// A non-negative integer JSON number.
std::optional<std::uint64_t> count_of(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  // Tested first because `is_number_integer` is also true for unsigned values, and one above the
  // int64 range must not pass through the signed branch. A float such as 2.0 or a negative such as
  // -1 gives no count.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// The pointer refers into `object` and is valid only while that value lives unchanged. A key
// holding JSON null still yields a non-null pointer.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Takes its arguments by value because it runs as a spawned task that can outlive the caller's
// variables.
boost::asio::awaitable<void> publish_mcp_progress(AppState state, std::string session_id,
                                                  std::string tool_name, std::string text) {
  SessionEvent trace = new_trace_event(session_id, fmt::format("tool {}: {}", tool_name, text),
                                       {{"ephemeral", true}, {"source", "mcp_progress"}});
  Result<nlohmann::json> value = session_event_into_json(std::move(trace));
  nlohmann::json event = value ? std::move(*value) : sse_frame_fallback(value.error());
  co_await publish_session_event(state, std::move(session_id), std::move(event));
}

}  // namespace

bool is_ephemeral_event_type(std::string_view type) {
  return type == "text_delta" || type == "reasoning_delta" || type == "tool_arguments_delta";
}

bool is_broadcast_only(const nlohmann::json& event) {
  const nlohmann::json* type = member(event, "type");
  // An event without a string `type`, including any non-object, is never stored.
  if (type == nullptr || !type->is_string()) return true;
  const std::string& name = type->get_ref<const std::string&>();
  if (is_ephemeral_event_type(name)) return true;
  if (name != "trace") return false;
  const nlohmann::json* data = member(event, "data");
  if (data == nullptr) return false;
  const nlohmann::json* flag = member(*data, "ephemeral");
  // Only a boolean true counts: a trace whose `ephemeral` is 1 or "true" is stored like other
  // durable events.
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

// Returns the event as it was broadcast: the store's version after a successful append, otherwise
// the stamped input.
boost::asio::awaitable<nlohmann::json> publish_session_event(const AppState& state,
                                                             std::string session_id,
                                                             nlohmann::json event) {
  if (event.is_object()) {
    if (!event.contains("v")) event["v"] = 1;
    // A `session_id` already in the event is kept, even if it differs from the parameter, which
    // alone decides where the event is stored and sent.
    if (!event.contains("session_id")) event["session_id"] = session_id;
  }
  if (is_broadcast_only(event)) {
    co_await broadcast(state, session_id, event);
    co_return event;
  }

  // Held until the coroutine returns, so no other durable event can be stored or sent between this
  // one's append and its broadcast.
  AsyncMutex::Guard persist = co_await state.event_persist_lock->lock();
  // The append moves from `event`, so this copy is what remains to send if storing fails.
  nlohmann::json kept = event;
  const store::Store& store = state.store;
  // Captures references to this coroutine's locals, which stay alive while it is suspended on the
  // job below.
  auto append = [&store, &session_id, &event] {
    return store::append_session_event(store, session_id, std::move(event));
  };
  try {
    Result<nlohmann::json> stored = co_await run_blocking(std::move(append));
    if (stored) {
      event = std::move(*stored);
    } else {
      log::warn(kTarget, "failed to persist session event",
                {{"session_id", session_id}, {"error", stored.error().message()}});
      event = std::move(kept);
    }
  } catch (const std::exception& e) {
    log::warn(kTarget, "session event persistence task failed",
              {{"session_id", session_id}, {"error", e.what()}});
    // Falls through to the broadcast instead of sending here, since `co_await` is not allowed
    // inside a handler.
    event = std::move(kept);
  }
  // Still under the lock: broadcasts leave in numbering order.
  co_await broadcast(state, session_id, event);
  co_return event;
}

// Hands out a copy of the channel's sender, creating the channel if needed. Without a receiver the
// map entry lasts only until the next sweep.
boost::asio::awaitable<JsonBroadcast> session_event_sender(const AppState& state,
                                                           std::string session_id) {
  auto channels = co_await state.session_channels->lock();
  std::erase_if(*channels, [](const auto& entry) { return entry.second.receiver_count() == 0; });
  auto it = channels->find(session_id);
  if (it == channels->end()) {
    it = channels->emplace(std::move(session_id), JsonBroadcast(kSessionChannelCapacity)).first;
  }
  co_return it->second;
}

boost::asio::awaitable<JsonBroadcast::Receiver> subscribe_session_events(const AppState& state,
                                                                         std::string session_id) {
  auto channels = co_await state.session_channels->lock();
  std::erase_if(*channels, [](const auto& entry) { return entry.second.receiver_count() == 0; });
  auto it = channels->find(session_id);
  if (it == channels->end()) {
    it = channels->emplace(std::move(session_id), JsonBroadcast(kSessionChannelCapacity)).first;
  }
  // Subscribing while the map is still locked keeps a sweep from removing a new channel before it
  // has its first receiver.
  co_return it->second.subscribe();
}

boost::asio::awaitable<void> prune_session_channel(const AppState& state, std::string session_id) {
  auto channels = co_await state.session_channels->lock();
  auto it = channels->find(session_id);
  // The count is checked under the lock, so a channel that gained another receiver in the meantime
  // survives.
  if (it != channels->end() && it->second.receiver_count() == 0) channels->erase(it);
}

// Picks the most specific text available: a string `message` as is, even an empty one, then the
// counts, then "working".
std::string mcp_progress_text(const nlohmann::json& message) {
  const nlohmann::json* params = member(message, "params");
  if (params == nullptr) return "working";
  if (const nlohmann::json* text = member(*params, "message");
      text != nullptr && text->is_string()) {
    return text->get<std::string>();
  }
  std::optional<std::uint64_t> progress = count_of(member(*params, "progress"));
  if (!progress) return "working";
  std::optional<std::uint64_t> total = count_of(member(*params, "total"));
  // Progress 3 with total 10 gives "3/10"; a total that is zero, missing or not a count gives just
  // "3".
  if (total && *total != 0) return fmt::format("{}/{}", *progress, *total);
  return fmt::format("{}", *progress);
}

// The returned callback does not wait for the publish. It builds the text before spawning, so
// `message` need only live for the call, and it copies its captures each time because it may be
// called repeatedly.
std::function<void(const nlohmann::json&)> forward_mcp_progress(AppState state,
                                                                std::string session_id,
                                                                std::string tool_name) {
  return [state = std::move(state), session_id = std::move(session_id),
          tool_name = std::move(tool_name)](const nlohmann::json& message) {
    spawn(publish_mcp_progress(state, session_id, tool_name, mcp_progress_text(message)),
          "publish_mcp_progress");
  };
}

}  // namespace korvend::daemon
