// EventBus: the shared parts of the session event bus — one broadcast
// channel per followed session and the queue and lock that number, store and
// broadcast durable events in the order they were published.
//
// Thread-safety: every member is safe to use from any thread through its own
// lock. Lock order: event_persist_lock before the store's connection lock and
// before session_channels.mu; session_channels.mu, `pending.mu` and
// `dropped.mu` are plain locks held for a few instructions, never across a
// suspension or a store call; under session_channels.mu only a channel's own
// lock (to send or subscribe) and `dropped.mu` are taken.
//
// Durable events are stored by whoever holds event_persist_lock, on its own
// I/O thread when the store's connection is free at that instant
// (store::try_with_open_store, which never waits), else on the runtime's
// serial thread: a publish never blocks an I/O thread on the store.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/src/async/async_mutex.hpp"
#include "daemon/src/events/event_frame.hpp"

namespace korvend::daemon {

inline constexpr std::size_t kSessionChannelCapacity = 1024;

// A durable session event handed to the bus and not stored yet.
struct PendingSessionEvent {
  std::string session_id;
  nlohmann::json event;
  // Set, with `result` (the event as stored and broadcast, or the store's
  // refusal, when it was not broadcast), by the holder of event_persist_lock
  // that stored it; read after taking it.
  bool done = false;
  Result<nlohmann::json> result;
  // With a stored `result`: its compact JSON as stored, which its frame
  // carries; empty otherwise.
  std::string text;
};

// The durable events waiting for event_persist_lock, in the order they were
// published. Whoever holds the lock takes them all and stores them together.
struct PendingSessionEvents {
  std::mutex mu;
  std::vector<std::shared_ptr<PendingSessionEvent>> queue;  // guarded by mu
};

// Sessions whose channel was dropped since the last store of events: the
// store's cached last event number of each is forgotten then, so the cache
// shrinks with the channels.
struct DroppedSessionChannels {
  std::mutex mu;
  std::vector<std::string> session_ids;  // guarded by mu
};

// session id -> the session's channel (capacity 1024), made on first
// subscribe and dropped once no receiver is left. A plain lock, not an
// asynchronous one: it is taken once per event published and per stream
// opened, by thousands of tasks at once under load, and handing an
// asynchronous lock over to a waiter queued behind other work on its thread
// would make every publisher wait for that queue in turn.
struct SessionChannels {
  std::mutex mu;
  std::map<std::string, EventFrameBroadcast> map;  // guarded by mu
};

struct EventBus {
  SessionChannels session_channels;
  // Serialises numbering, storing and broadcasting of durable events.
  AsyncMutex event_persist_lock;
  PendingSessionEvents pending;
  DroppedSessionChannels dropped;
};

}  // namespace korvend::daemon
