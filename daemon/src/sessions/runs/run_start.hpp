// Starting an agentic run of a session: its limits, model access and the
// sinks through which the loop stores checkpoints, memories and plan
// transitions, and the chat event sink through which every event of the run
// reaches the session event bus.
//
// The event sink never waits: it turns each event into JSON and queues it;
// one forwarder task per run publishes the queued events in order through
// publish_session_events, all those queued at the time together. Under
// congestion (2048 events queued and not yet taken) streaming deltas are
// dropped instead of queued; no other event is ever dropped. The forwarder
// ends once the run's options (the only holder of the queue's sending end)
// are gone and the queue is drained.
//
// start_session_run must be called on a runtime thread (it spawns the
// forwarder); the sinks are called from the run's task.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/async/cancel_signal.hpp"
#include "base/src/async/unbounded_queue.hpp"
#include "core/src/chat/events.hpp"
#include "core/src/chat/run_options.hpp"
#include "core/src/chat/turn_ports.hpp"
#include "daemon/src/sessions/queue/session_doors.hpp"
#include "daemon/src/sessions/queue/session_queue.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/store.hpp"

namespace korvend::daemon {

// Deltas are dropped while this many events wait in a run's queue.
inline constexpr std::uint64_t kEphemeralDropBacklog = 2048;

// Sessions that evaluation scenarios create: their id begins "eval_scn_".
bool is_eval_scenario_session(std::string_view session_id);

using EventQueue = UnboundedQueue<nlohmann::json>;

// The number of events queued and not yet taken by the forwarder.
using EventBacklog = std::atomic<std::uint64_t>;

// The sending end of a run's event queue. Copies share the queue.
class ChatEventQueueSink {
 public:
  ChatEventQueueSink(std::string session_id, EventQueue::Sender sender,
                     std::shared_ptr<EventBacklog> backlog, std::string label);

  // Queues the event's JSON (the fallback error frame when it cannot be
  // written), or drops it when it is a delta and the backlog has reached
  // 2048, or when the forwarder is gone (logged as a warning). Never waits.
  void enqueue_chat_event(const chat::ChatEvent& event) const;

 private:
  std::string session_id_;
  EventQueue::Sender sender_;
  std::shared_ptr<EventBacklog> backlog_;
  std::string label_;  // the log field `sink`
};

// Publishes the queued events in order, each time all those queued,
// until the queue is closed and empty, then fires `finished`.
boost::asio::awaitable<void> forward_session_events(AppState state, std::string session_id,
                                                    EventQueue::Receiver receiver,
                                                    std::shared_ptr<EventBacklog> backlog,
                                                    CancelSignal finished);

// Whether a run's events have all been published: `started` once
// start_session_run spawned the forwarder, `finished` fired when the
// forwarder has published the last event and ended. A turn waits on it so
// that what it publishes itself follows the run's events.
// The forwarder also keeps the first refusal of the store: the events after
// a refused one are not sent, and the run ends with that error.
//
// It also carries what makes the run's writes steps of its session's queue
// (its RunGeneration, session_doors.hpp: the run's id and whether another
// act ended it); and what a run that holds calls leaves for its close to
// store in its one commit: its result (its held calls, conversation and
// goals) and the `tool_pending` events it holds back until then.
struct RunEventsForwarding : RunGeneration {
  std::atomic<bool> started{false};
  CancelSignal finished;

  // The first event the store refused, as the run's error; success while
  // none was.
  Status failure() const;
  void note_failure(const Error& error);

  // Keeps the result of a run that holds calls until its close takes it
  // (held_run_result); the close stores it in its commit.
  void hold_result(std::function<Status(store::OpenStore&, chat::RunEnd&)> result);
  // The result kept, if any (empty otherwise).
  std::function<Status(store::OpenStore&, chat::RunEnd&)> take_held_result();

  // Holds a `tool_pending` event back: a run's held calls are told once
  // its close stored them. False when events are not held back (a run of
  // no slot, or an evaluation scenario's, whose held calls are not stored).
  bool hold_back(const std::string& session_id, nlohmann::json event);
  std::vector<nlohmann::json> take_held_back();

 private:
  mutable std::mutex mu_;
  std::optional<Error> failed_;                                          // guarded by mu_
  std::function<Status(store::OpenStore&, chat::RunEnd&)> held_result_;  // guarded by mu_
  std::vector<nlohmann::json> held_back_;                                // guarded by mu_
};

// Returns once the run's events have all been published (at once when no
// run was started), with the first refusal of the store, if any.
boost::asio::awaitable<Status> events_forwarded(const RunEventsForwarding& forwarding);

// Spawns the forwarder of one run's events and returns the run's chat event
// sink (a ChatEventQueueSink), telling `forwarding` (when given) that the
// forwarder started.
chat::ChatEventSink open_session_run_events(const AppState& state, const std::string& session_id,
                                            std::shared_ptr<RunEventsForwarding> forwarding);

// The options of one agentic run of the session (chat::agentic_run_options)
// over the daemon's ports (DaemonTurnPorts) and the start-up settings and
// "regular" profile. Never fails.
chat::AgenticRunOptions start_session_run(
    const AppState& state, const std::string& session_id,
    std::shared_ptr<RunEventsForwarding> forwarding = nullptr);

// A memory a run writes (a write-back of a successful call, a reflection),
// as a write of the run (run_write, session_doors.hpp; `forwarding` may be
// null): while the run
// is current, in one step of its session's queue, it reinforces first, when
// `reinforce` says so, the stored memories that share an entity tag with
// it, then is recorded and journaled (record_memory_writeback). The entry
// recorded, whose vector its caller fetches after that step; nothing when
// another act ended the run (nothing is written) or it was not recorded.
boost::asio::awaitable<std::optional<memory::MemoryEntry>> record_run_memory(
    AppState state, std::string session_id, memory::MemoryRecordInput record,
    RunEventsForwarding* forwarding, bool reinforce);

}  // namespace korvend::daemon
