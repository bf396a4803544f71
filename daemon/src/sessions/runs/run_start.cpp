#include "daemon/src/sessions/runs/run_start.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/async/sleep.hpp"
#include "base/src/log.hpp"
#include "core/src/memory/entries.hpp"
#include "core/src/memory/reflection.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/events/session_event.hpp"
#include "daemon/src/memory/service.hpp"
#include "daemon/src/memory/writeback.hpp"
#include "daemon/src/sessions/calls/full_result.hpp"
#include "daemon/src/sessions/queue/session_doors.hpp"
#include "daemon/src/sessions/runs/run_persistence.hpp"
#include "daemon/src/sessions/runs/turn_ports.hpp"

namespace korvend::daemon {

namespace {

constexpr char kRunStartLogTarget[] = "korvend_daemon::sessions::run_start";
// The sink's label in its log records.
constexpr char kSinkLabel[] = "resume";

// One event taken off the queue (or one send taken back); never below 0.
void decrement(EventBacklog& backlog) {
  std::uint64_t current = backlog.load(std::memory_order_acquire);
  while (current > 0 &&
         !backlog.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) {
  }
}

// Fires the signal when the forwarder ends, however it ends.
struct FireOnExit {
  CancelSignal signal;
  ~FireOnExit() { signal.cancel(); }
};

}  // namespace

bool is_eval_scenario_session(std::string_view session_id) {
  return session_id.starts_with("eval_scn_");
}

ChatEventQueueSink::ChatEventQueueSink(std::string session_id, EventQueue::Sender sender,
                                       std::shared_ptr<EventBacklog> backlog, std::string label)
    : session_id_(std::move(session_id)),
      sender_(std::move(sender)),
      backlog_(std::move(backlog)),
      label_(std::move(label)) {}

void ChatEventQueueSink::enqueue_chat_event(const chat::ChatEvent& event) const {
  std::string_view kind = chat::chat_event_kind_str(event);
  std::uint64_t backlog = backlog_->load(std::memory_order_acquire);
  if (backlog >= kEphemeralDropBacklog && is_ephemeral_event_type(kind)) {
    log::trace(kRunStartLogTarget,
               "dropping ephemeral chat event from congested session event queue",
               {{"sink", label_},
                {"event_type", kind},
                {"backlog_len", backlog},
                {"threshold", kEphemeralDropBacklog}});
    return;
  }
  nlohmann::json value = session_event_value(session_id_, event);
  backlog_->fetch_add(1, std::memory_order_acq_rel);
  if (!sender_.send(std::move(value))) {
    decrement(*backlog_);
    log::warn(kRunStartLogTarget, "failed to enqueue chat event",
              {{"error", "the session event forwarder has ended"}, {"sink", label_}});
  }
}

boost::asio::awaitable<void> forward_session_events(
    AppState state, std::string session_id, EventQueue::Receiver receiver,
    std::shared_ptr<EventBacklog> backlog, std::shared_ptr<RunEventsForwarding> forwarding) {
  FireOnExit fire{forwarding->finished};
  while (std::optional<nlohmann::json> value = co_await receiver.recv()) {
    // What queued up meanwhile goes along, so the durable events among them
    // share one store transaction.
    std::vector<nlohmann::json> batch;
    batch.push_back(std::move(*value));
    while (std::optional<nlohmann::json> more = receiver.try_recv()) {
      batch.push_back(std::move(*more));
    }
    for (std::size_t i = 0; i < batch.size(); ++i) decrement(*backlog);
    // After a refused event nothing more is sent: the queue is only drained.
    if (!forwarding->failure()) {
      co_await yield_now();
      continue;
    }
    // Stored at once, never yielding inside the session's turn, which the
    // run waits for before each of its own writes.
    auto publish = [&state, &session_id, &batch]() -> boost::asio::awaitable<Status> {
      co_return co_await publish_session_events(state, session_id, std::move(batch),
                                                FirstYield::kCallerYields);
    };
    Status published = co_await run_write(state, session_id, forwarding.get(), std::move(publish));
    if (!published) {
      forwarding->note_failure(chat::run_record_incomplete(chat::kEventRecord, published.error()));
    }
    // The other tasks of this thread run before the next batch (the streams
    // that read what was sent, and the run itself). Yielding here rather
    // than before the batch keeps the batch from landing between the model
    // answer that woke this task and the run that takes that answer in: the
    // batch is stored while the run waits for its model instead.
    co_await yield_now();
  }
}

void RunEventsForwarding::hold_result(
    std::function<Status(store::OpenStore&, chat::RunEnd&)> result) {
  std::lock_guard lock(mu_);
  held_result_ = std::move(result);
}

std::function<Status(store::OpenStore&, chat::RunEnd&)> RunEventsForwarding::take_held_result() {
  std::lock_guard lock(mu_);
  return std::exchange(held_result_, nullptr);
}

bool RunEventsForwarding::hold_back(const std::string& session_id, nlohmann::json event) {
  if (!run_id || is_eval_scenario_session(session_id)) return false;
  std::lock_guard lock(mu_);
  held_back_.push_back(std::move(event));
  return true;
}

std::vector<nlohmann::json> RunEventsForwarding::take_held_back() {
  std::lock_guard lock(mu_);
  return std::exchange(held_back_, {});
}

Status RunEventsForwarding::failure() const {
  std::lock_guard lock(mu_);
  if (failed_) return fail(*failed_);
  return {};
}

void RunEventsForwarding::note_failure(const Error& error) {
  std::lock_guard lock(mu_);
  if (!failed_) failed_ = error;
}

boost::asio::awaitable<Status> events_forwarded(const RunEventsForwarding& forwarding) {
  if (forwarding.started.load(std::memory_order_acquire)) co_await forwarding.finished.cancelled();
  co_return forwarding.failure();
}

chat::ChatEventSink open_session_run_events(const AppState& state, const std::string& session_id,
                                            std::shared_ptr<RunEventsForwarding> forwarding) {
  auto [sender, receiver] = EventQueue::create();
  auto backlog = std::make_shared<EventBacklog>(0);
  if (!forwarding) forwarding = std::make_shared<RunEventsForwarding>();
  forwarding->started.store(true, std::memory_order_release);
  // On the run's own worker: handing an event over wakes no other thread,
  // and the forwarder's store writes never wait for the run's.
  spawn_here(forward_session_events(state, session_id, std::move(receiver), backlog, forwarding),
             "session event forwarder");
  ChatEventQueueSink sink(session_id, std::move(sender), std::move(backlog), kSinkLabel);
  // A run's held calls are told once its close stored them.
  return [sink = std::move(sink), forwarding, session_id](const chat::ChatEvent& event) {
    if (std::holds_alternative<chat::event_kind::ToolPending>(event) &&
        forwarding->hold_back(session_id, session_event_value(session_id, event))) {
      return;
    }
    sink.enqueue_chat_event(event);
  };
}

chat::AgenticRunOptions start_session_run(const AppState& state, const std::string& session_id,
                                          std::shared_ptr<RunEventsForwarding> forwarding) {
  auto ports = std::make_shared<DaemonTurnPorts>(state, session_id, std::move(forwarding));
  chat::TurnSettings settings = turn_settings(state);
  return chat::agentic_run_options(std::move(ports), settings);
}

boost::asio::awaitable<std::optional<memory::MemoryEntry>> record_run_memory(
    AppState state, std::string session_id, memory::MemoryRecordInput record,
    RunEventsForwarding* forwarding, bool reinforce) {
  std::optional<memory::MemoryEntry> recorded;
  auto write = [&]() -> boost::asio::awaitable<Status> {
    // A record is held against what is stored before it is recorded, so it
    // never reinforces itself.
    if (reinforce && !memory::entity_tags(record).empty()) {
      co_await state.memory->with_store([&record](memory::MemoryStore& store) {
        memory::reinforce_entries(store.entries, record);
      });
    }
    recorded = co_await record_memory_writeback(state, std::move(record));
    co_return Status();
  };
  if (!co_await run_write(state, session_id, forwarding, std::move(write))) co_return std::nullopt;
  co_return recorded;
}

}  // namespace korvend::daemon
