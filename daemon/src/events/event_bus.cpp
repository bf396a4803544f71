#include "daemon/src/events/event_bus.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/src/async/async_mutex.hpp"
#include "base/src/async/runtime.hpp"
#include "base/src/async/sleep.hpp"
#include "base/src/json_access.hpp"
#include "base/src/log.hpp"
#include "daemon/src/events/json_broadcast.hpp"
#include "daemon/src/events/service.hpp"
#include "daemon/src/events/session_event.hpp"
#include "daemon/src/store/session_events.hpp"
#include "daemon/src/store/short_write.hpp"

namespace korvend::daemon {
namespace {

constexpr std::string_view kTarget = "korvend_daemon::event_bus";

using ChannelMap = std::map<std::string, EventFrameBroadcast>;

// Notes sessions whose channel is gone, for persist_pending to forget their
// cached event numbers.
void note_dropped(const AppState& state, std::vector<std::string> session_ids) {
  if (session_ids.empty()) return;
  DroppedSessionChannels& dropped = state.events->dropped;
  std::lock_guard lock(dropped.mu);
  for (std::string& id : session_ids) dropped.session_ids.push_back(std::move(id));
}

// Drops the channels nobody listens to any more.
void prune_idle(const AppState& state, ChannelMap& channels) {
  note_dropped(state, prune_idle_channels(channels));
}

// Sends to the session's live receivers, if it has any, the event's frame
// made once for all of them. A channel made now would have no receiver: the
// send would fail and the entry be pruned at once, so a missing channel is
// simply skipped; a send that reached nobody prunes its channel. The
// receivers it wakes resume once `held` is released.
void send_to_session(const AppState& state, ChannelMap& channels, const std::string& session_id,
                     const nlohmann::json& event, EventFrameBroadcast::HeldWakeups& held,
                     std::string_view stored_text = {}) {
  auto it = channels.find(session_id);
  if (it == channels.end()) return;
  SharedEventFrame frame =
      stored_text.empty() ? make_event_frame(event) : make_event_frame(event, stored_text);
  if (it->second.send(std::move(frame), held) == 0) {
    channels.erase(it);
    note_dropped(state, {session_id});
  }
}

// The session's channel, made when missing, after pruning idle ones.
EventFrameBroadcast& channel_for(const AppState& state, ChannelMap& channels,
                                 std::string session_id) {
  prune_idle(state, channels);
  auto it = channels.find(session_id);
  if (it == channels.end()) {
    it =
        channels.emplace(std::move(session_id), EventFrameBroadcast(kSessionChannelCapacity)).first;
  }
  return it->second;
}

// The sender lookup, the send and the pruning under one hold of the channel
// map: a send never waits. When the session's channel is full of events a
// follower has not read yet, the publisher first waits (without the map) for
// that follower to read, up to kFollowerPatience in all until a publish finds
// room at once: a follower that reads, however its thread is scheduled,
// loses nothing, and one that reads nothing, or too slowly to keep the run
// going, lags as before after holding the run up that long. Only the sender
// clone held for that wait outlives a send.
boost::asio::awaitable<void> broadcast(const AppState& state, const std::string& session_id,
                                       const nlohmann::json& event) {
  SessionChannels& channels = state.events->session_channels;
  std::optional<EventFrameBroadcast> full;
  {
    EventFrameBroadcast::HeldWakeups held;  // released after the map's lock
    std::lock_guard lock(channels.mu);
    prune_idle(state, channels.map);
    auto it = channels.map.find(session_id);
    if (it == channels.map.end()) co_return;
    if (it->second.has_room()) {
      send_to_session(state, channels.map, session_id, event, held);
      co_return;
    }
    full = it->second;
  }
  co_await full->wait_for_room(kFollowerPatience);
  full.reset();
  EventFrameBroadcast::HeldWakeups held;
  std::lock_guard lock(channels.mu);
  prune_idle(state, channels.map);
  send_to_session(state, channels.map, session_id, event, held);
}

using PendingBatch = std::vector<std::shared_ptr<PendingSessionEvent>>;

// Sends each event of the batch, in order, to its session's live receivers,
// under one hold of the channel map (see broadcast()), and then wakes each
// waiting receiver once for all of them.
void broadcast_batch(const AppState& state, const PendingBatch& batch) {
  SessionChannels& channels = state.events->session_channels;
  EventFrameBroadcast::HeldWakeups held;  // released after the map's lock
  std::lock_guard lock(channels.mu);
  prune_idle(state, channels.map);
  for (const std::shared_ptr<PendingSessionEvent>& item : batch) {
    if (!item->result) continue;
    send_to_session(state, channels.map, item->session_id, *item->result, held, item->text);
  }
}

// Stores and broadcasts every pending durable event. Runs under
// event_persist_lock, so numbering, storing and broadcasting keep the order
// in which the events were published, across batches too. Events published
// while an earlier holder was storing wait here together, so they share one
// transaction. The store work is one short transaction (run_short_write):
// it runs right here when the store's connection is free at once, and
// otherwise on the runtime's serial thread, so an I/O thread never waits for
// another user of the store.
boost::asio::awaitable<void> persist_pending(const AppState& state) {
  PendingSessionEvents& pending = state.events->pending;
  PendingBatch batch;
  {
    std::lock_guard lock(pending.mu);
    batch.swap(pending.queue);
  }
  if (batch.empty()) co_return;
  std::vector<store::EventAppend> appends(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    appends[i].session_id = batch[i]->session_id;
    appends[i].event = batch[i]->event;  // the original stays for a failed append
  }
  std::vector<std::string> forget;
  {
    std::lock_guard lock(state.events->dropped.mu);
    forget.swap(state.events->dropped.session_ids);
  }
  bool ran = false;
  auto append = [&appends, &forget, &ran](store::OpenStore& open) -> Status {
    ran = true;
    store::append_session_events(open, appends, forget);
    return {};
  };
  bool task_failed = false;
  try {
    Status opened = co_await store::run_short_write(state.store, std::move(append));
    if (!opened) {
      for (store::EventAppend& item : appends) item.stored = fail(opened.error());
    }
  } catch (const std::exception& e) {
    if (!ran) {
      // Given up before the job ran: nothing was stored; the events go back
      // in front for the next holder of the lock.
      note_dropped(state, std::move(forget));
      std::lock_guard lock(pending.mu);
      pending.queue.insert(pending.queue.begin(), batch.begin(), batch.end());
      throw;
    }
    task_failed = true;
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    PendingSessionEvent& item = *batch[i];
    Result<nlohmann::json>& stored = appends[i].stored;
    if (!task_failed && stored) {
      item.result = std::move(*stored);
      item.text = std::move(appends[i].text);
    } else {
      // Not stored, so not sent: a live follower sees only what a replay
      // shows. The publisher reports it.
      Error why =
          task_failed ? Error("session event persistence task failed") : std::move(stored.error());
      log::warn(kTarget, "failed to persist session event",
                {{"session_id", item.session_id}, {"error", why.message()}});
      item.result = fail(std::move(why));
    }
    // Read by its publisher only once it holds the lock, after this
    // broadcast.
    item.done = true;
  }
  // Still under the lock: broadcasts leave in numbering order.
  broadcast_batch(state, batch);
}

// Adds `v` and `session_id` to an object that lacks them.
void stamp(nlohmann::json& event, const std::string& session_id) {
  if (event.is_object()) {
    if (!event.contains("v")) event["v"] = 1;
    if (!event.contains("session_id")) event["session_id"] = session_id;
  }
}

// Queues the durable events, together and in order, for the next holder of
// event_persist_lock, and returns once they are stored and broadcast.
// Storing and broadcasting often finish without suspending (see
// persist_pending), so it first lets the other tasks of this thread run,
// unless its caller does so itself (`first`): a producer publishing in a loop
// cannot keep the streams that share its thread from reading what it sent.
// Cancelled there, nothing was queued.
boost::asio::awaitable<void> store_and_broadcast(const AppState& state, const PendingBatch& mine,
                                                 FirstYield first = FirstYield::kYield) {
  if (first == FirstYield::kYield) co_await yield_now();
  PendingSessionEvents& pending = state.events->pending;
  {
    std::lock_guard lock(pending.mu);
    pending.queue.insert(pending.queue.end(), mine.begin(), mine.end());
  }
  AsyncMutex::Guard persist;
  try {
    persist = co_await state.events->event_persist_lock.lock();
  } catch (...) {
    // Given up while waiting: withdrawn, unless a holder has taken them
    // already (then they are stored and broadcast all the same).
    std::lock_guard lock(pending.mu);
    std::erase_if(pending.queue, [&mine](const std::shared_ptr<PendingSessionEvent>& item) {
      return std::find(mine.begin(), mine.end(), item) != mine.end();
    });
    throw;
  }
  // An earlier holder of the lock may have stored and broadcast them already;
  // a holder takes the whole queue, so it took all of them or none.
  if (!mine.front()->done) co_await persist_pending(state);
}

// A non-negative integer JSON number.
using ::korvend::json::member;
using ::korvend::json::unsigned_value;

boost::asio::awaitable<void> publish_mcp_progress(AppState state, std::string session_id,
                                                  std::string tool_name, std::string text) {
  nlohmann::json event = session_event_value(
      session_id, chat::new_trace_event(fmt::format("tool {}: {}", tool_name, text),
                                        {{"ephemeral", true}, {"source", "mcp_progress"}}));
  // A progress trace is sent only, never stored: there is nothing to refuse.
  (void)co_await publish_session_event(state, std::move(session_id), std::move(event));
}

}  // namespace

bool is_ephemeral_event_type(std::string_view type) {
  return type == "text_delta" || type == "reasoning_delta" || type == "tool_arguments_delta";
}

bool is_broadcast_only(const nlohmann::json& event) {
  const nlohmann::json* type = member(event, "type");
  if (type == nullptr || !type->is_string()) return true;
  const std::string& name = type->get_ref<const std::string&>();
  if (is_ephemeral_event_type(name)) return true;
  if (name != "trace") return false;
  const nlohmann::json* data = member(event, "data");
  if (data == nullptr) return false;
  const nlohmann::json* flag = member(*data, "ephemeral");
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

boost::asio::awaitable<Result<nlohmann::json>> publish_session_event(const AppState& state,
                                                                     std::string session_id,
                                                                     nlohmann::json event) {
  stamp(event, session_id);
  if (is_broadcast_only(event)) {
    co_await broadcast(state, session_id, event);
    co_return event;
  }
  auto mine = std::make_shared<PendingSessionEvent>();
  mine->session_id = std::move(session_id);
  mine->event = std::move(event);
  PendingBatch batch = {mine};
  co_await store_and_broadcast(state, batch);
  co_return std::move(mine->result);
}

boost::asio::awaitable<Status> publish_or_broadcast_session_event(const AppState& state,
                                                                  std::string session_id,
                                                                  nlohmann::json event) {
  nlohmann::json unstored = event;
  Result<nlohmann::json> sent = co_await publish_session_event(state, session_id, std::move(event));
  if (sent) co_return Status();
  stamp(unstored, session_id);
  co_await broadcast(state, session_id, unstored);
  co_return fail(std::move(sent.error()));
}

namespace {

// The first refusal among the batch's events, else success.
Status first_refusal(const PendingBatch& batch) {
  for (const std::shared_ptr<PendingSessionEvent>& item : batch) {
    if (!item->result) return fail(item->result.error());
  }
  return {};
}

}  // namespace

boost::asio::awaitable<Status> publish_session_events(const AppState& state, std::string session_id,
                                                      std::vector<nlohmann::json> events,
                                                      FirstYield first) {
  PendingBatch durable;
  for (nlohmann::json& event : events) {
    stamp(event, session_id);
    if (!is_broadcast_only(event)) {
      auto item = std::make_shared<PendingSessionEvent>();
      item->session_id = session_id;
      item->event = std::move(event);
      durable.push_back(std::move(item));
      continue;
    }
    // The durable events before it leave first; what follows a refused one
    // is not sent.
    if (!durable.empty()) {
      co_await store_and_broadcast(state, durable, first);
      if (Status stored = first_refusal(durable); !stored) co_return stored;
      durable.clear();
    }
    co_await broadcast(state, session_id, event);
  }
  if (!durable.empty()) {
    co_await store_and_broadcast(state, durable, first);
    co_return first_refusal(durable);
  }
  co_return Status();
}

namespace {

// The closing's commit: the writes of `decide` and the events it returns,
// stored together or not at all. Nothing of a failed try is stored: it gets
// one more, since a run that cannot store its end leaves a status that no
// event of it explains. So `decide` may run twice, each time inside a fresh
// transaction: it must start from what its closer gave it, never from what
// its first try changed (run_close.cpp's closing_writes does).
boost::asio::awaitable<store::ClosingAppend> store_closing(const AppState& state,
                                                           const std::string& session_id,
                                                           const store::ClosingDecision& decide,
                                                           int attempts) {
  store::ClosingAppend appended{fail("the closing was not tried"), {}};
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto append = [&session_id, &decide, &appended](store::OpenStore& open) -> Status {
      appended = store::append_closing_events(open, session_id, decide);
      return {};
    };
    if (Status opened = co_await store::run_short_write(state.store, std::move(append)); !opened) {
      appended = {fail(std::move(opened.error())), {}};
    }
    if (appended.stored) break;
  }
  co_return appended;
}

// The body of publish_closing_session_events and
// publish_committed_session_events: the commit tried `attempts` times, a
// failure logged when `failure_log` is given.
boost::asio::awaitable<Status> publish_in_commit(const AppState& state, std::string session_id,
                                                 const store::ClosingDecision& decide,
                                                 const BeforeBroadcast& before_broadcast,
                                                 std::vector<nlohmann::json> unstored, int attempts,
                                                 const char* failure_log) {
  AsyncMutex::Guard persist = co_await state.events->event_persist_lock.lock();
  // The events published before them are stored and broadcast first.
  co_await persist_pending(state);
  store::ClosingAppend appended = co_await store_closing(state, session_id, decide, attempts);
  std::vector<nlohmann::json> to_send;
  std::vector<std::string> texts;
  Status written;
  if (appended.stored) {
    to_send = std::move(*appended.stored);
    texts = std::move(appended.texts);
  } else {
    written = fail(std::move(appended.stored.error()));
    if (failure_log != nullptr) {
      log::warn(kTarget, failure_log,
                {{"session_id", session_id}, {"error", written.error().message()}});
    }
    // Nothing of the closing was stored: live followers still learn that
    // the run ended, so that none waits for it, from events a replay will
    // not show.
    for (nlohmann::json& event : unstored) {
      stamp(event, session_id);
      to_send.push_back(std::move(event));
    }
    texts.resize(to_send.size());
  }
  // Still under event_persist_lock: the slot is freed (before_broadcast)
  // after the commit and before any follower reads the `done`, so a client
  // that reads it finds the session free; and no other closing of the
  // session commits between this commit and its broadcast.
  if (before_broadcast) co_await before_broadcast(written.has_value());
  {
    SessionChannels& channels = state.events->session_channels;
    EventFrameBroadcast::HeldWakeups held;  // released after the map's lock
    std::lock_guard lock(channels.mu);
    prune_idle(state, channels.map);
    for (std::size_t i = 0; i < to_send.size(); ++i) {
      send_to_session(state, channels.map, session_id, to_send[i], held, texts[i]);
    }
  }
  co_return written;
}

}  // namespace

boost::asio::awaitable<Status> publish_closing_session_events(
    const AppState& state, std::string session_id, store::ClosingDecision decide,
    BeforeBroadcast before_broadcast, std::vector<nlohmann::json> unstored) {
  co_return co_await publish_in_commit(state, std::move(session_id), decide, before_broadcast,
                                       std::move(unstored), 2,
                                       "failed to persist the events that close a run");
}

boost::asio::awaitable<Status> publish_committed_session_events(const AppState& state,
                                                                std::string session_id,
                                                                store::ClosingDecision decide) {
  co_return co_await publish_in_commit(state, std::move(session_id), decide, nullptr, {}, 1,
                                       nullptr);
}

EventFrameBroadcast session_event_sender(const AppState& state, std::string session_id) {
  SessionChannels& channels = state.events->session_channels;
  std::lock_guard lock(channels.mu);
  return channel_for(state, channels.map, std::move(session_id));
}

EventFrameBroadcast::Receiver subscribe_session_events(const AppState& state,
                                                       std::string session_id) {
  SessionChannels& channels = state.events->session_channels;
  std::lock_guard lock(channels.mu);
  return channel_for(state, channels.map, std::move(session_id)).subscribe();
}

void drop_session_channels(const AppState& state,
                           std::function<bool(const std::string& session_id)> drop) {
  SessionChannels& channels = state.events->session_channels;
  std::vector<std::string> dropped;
  std::lock_guard lock(channels.mu);
  std::erase_if(channels.map, [&drop, &dropped](const auto& entry) {
    if (!drop(entry.first)) return false;
    dropped.push_back(entry.first);
    return true;
  });
  note_dropped(state, std::move(dropped));
}

std::string mcp_progress_text(const nlohmann::json& message) {
  const nlohmann::json* params = member(message, "params");
  if (params == nullptr) return "working";
  if (const nlohmann::json* text = member(*params, "message");
      text != nullptr && text->is_string()) {
    return text->get<std::string>();
  }
  std::optional<std::uint64_t> progress = unsigned_value(member(*params, "progress"));
  if (!progress) return "working";
  std::optional<std::uint64_t> total = unsigned_value(member(*params, "total"));
  if (total && *total != 0) return fmt::format("{}/{}", *progress, *total);
  return fmt::format("{}", *progress);
}

// The progress of one MCP tool call on its way to the session: the latest
// text not yet published, and whether a task that publishes it is on its
// way. One task at a time, and at most one publish per kMcpProgressGap: a
// server that floods notifications costs a text's copy each, not a task.
// Texts are published under `sending`, so the relay task's publish and the
// one of finish() reach the stream in the order they took the text.
struct McpProgressForward::Relay {
  AppState state;
  std::string session_id;
  std::string tool_name;
  AsyncMutex sending;
  std::mutex mu;
  std::optional<std::string> latest;                // guarded by mu
  bool publishing = false;                          // guarded by mu
  bool finished = false;                            // guarded by mu
  std::chrono::steady_clock::time_point next_at{};  // guarded by mu
};

namespace {

boost::asio::awaitable<void> relay_mcp_progress(std::shared_ptr<McpProgressForward::Relay> relay) {
  std::chrono::steady_clock::time_point at;
  {
    std::lock_guard lock(relay->mu);
    at = relay->next_at;
  }
  if (at > std::chrono::steady_clock::now()) co_await sleep_until(at);
  AsyncMutex::Guard sending = co_await relay->sending.lock();
  std::optional<std::string> text;
  {
    std::lock_guard lock(relay->mu);
    relay->publishing = false;
    // finish() took the text, or will: the call is over.
    if (relay->finished) co_return;
    text = std::move(relay->latest);
    relay->latest.reset();
    relay->next_at = std::chrono::steady_clock::now() + kMcpProgressGap;
  }
  if (!text) co_return;
  co_await publish_mcp_progress(relay->state, relay->session_id, relay->tool_name,
                                std::move(*text));
}

}  // namespace

void McpProgressForward::operator()(const nlohmann::json& message) const {
  {
    std::lock_guard lock(relay_->mu);
    if (relay_->finished) return;
    relay_->latest = mcp_progress_text(message);
    if (relay_->publishing) return;
    relay_->publishing = true;
  }
  spawn(relay_mcp_progress(relay_), "relay_mcp_progress");
}

void McpProgressForward::abandon() const {
  std::lock_guard lock(relay_->mu);
  relay_->finished = true;
  relay_->latest.reset();
}

boost::asio::awaitable<void> McpProgressForward::finish() const {
  // Waits for a publish under way, so the last text comes after it.
  AsyncMutex::Guard sending = co_await relay_->sending.lock();
  std::optional<std::string> text;
  {
    std::lock_guard lock(relay_->mu);
    relay_->finished = true;
    text = std::move(relay_->latest);
    relay_->latest.reset();
  }
  if (!text) co_return;
  co_await publish_mcp_progress(relay_->state, relay_->session_id, relay_->tool_name,
                                std::move(*text));
}

McpProgressForward forward_mcp_progress(AppState state, std::string session_id,
                                        std::string tool_name) {
  auto relay = std::make_shared<McpProgressForward::Relay>();
  relay->state = std::move(state);
  relay->session_id = std::move(session_id);
  relay->tool_name = std::move(tool_name);
  return McpProgressForward(std::move(relay));
}

}  // namespace korvend::daemon
