/*
 * Assembles the options of an agentic run: sinks, limits, hooks and the model client. Chat events
 * pass from the sink as JSON into an in-process queue, and a detached forwarder takes them off in
 * batches and publishes them. Sink and forwarder share a count of waiting events, by which the
 * sink drops ephemeral ones once too many are queued. Goals are parked by one sink until the next
 * checkpoint write takes them. When the forwarder ends it fires a signal, which is what
 * events_forwarded waits for.
 */
#include "daemon/src/sessions/run_start.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "base/src/log.hpp"
#include "core/src/chat/hooks.hpp"
#include "core/src/llm/config.hpp"
#include "core/src/memory/entries.hpp"
#include "core/src/tokens/token_counter.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/events/session_event.hpp"
#include "daemon/src/memory/writeback.hpp"
#include "daemon/src/models/service.hpp"
#include "daemon/src/sessions/full_result.hpp"
#include "daemon/src/sessions/run_persistence.hpp"
#include "daemon/src/store/checkpoints.hpp"

namespace korvend::daemon {

namespace {

constexpr char kTarget[] = "korvend_daemon::sessions::run_start";
// The sink's label in its log records.
constexpr char kSinkLabel[] = "resume";

// One event taken off the queue (or one send taken back); never below 0.
void decrement(EventBacklog& backlog) {
  // A failed exchange reloads `current`, so the test for 0 is repeated on each try. A plain
  // subtraction at 0 would wrap the unsigned count to its maximum, and the sink would then see a
  // congested queue.
  std::uint64_t current = backlog.load(std::memory_order_acquire);
  while (current > 0 &&
         !backlog.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) {
  }
}

// Fires the signal when the forwarder ends, however it ends.
struct FireOnExit {
  CancelSignal signal;
  // Runs on a normal end, on an exception and when the coroutine frame is destroyed, so a publish
  // that throws does not leave a waiter hanging in events_forwarded.
  ~FireOnExit() { signal.cancel(); }
};

// The goals the goal sink was handed last, until the next checkpoint takes
// them.
class GoalsForCheckpoint {
 public:
  void keep(std::vector<chat::SessionGoal> goals) {
    // Goals handed over twice before a checkpoint replace each other; only the latest list is
    // stored.
    std::lock_guard lock(mu_);
    goals_ = std::move(goals);
  }
  // Empties the slot, so a checkpoint with no new goals since the last one gets nullopt and skips
  // the goals write. An empty list is still a value and is written.
  std::optional<std::vector<chat::SessionGoal>> take() {
    std::lock_guard lock(mu_);
    return std::exchange(goals_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<std::vector<chat::SessionGoal>> goals_;  // guarded by mu_
};

// By-value parameters put the pointer and the goals in the coroutine frame, so they outlive the
// sink call that made the awaitable. The goals are kept once it is awaited, not before.
boost::asio::awaitable<void> keep_goals(std::shared_ptr<GoalsForCheckpoint> kept,
                                        std::vector<chat::SessionGoal> goals) {
  kept->keep(std::move(goals));
  co_return;
}

boost::asio::awaitable<void> append_plan_transition_task(AppState state, std::string session_id,
                                                         std::string phase, std::string status,
                                                         std::string detail) {
  co_await append_plan_transition(state, std::move(session_id), std::move(phase), std::move(status),
                                  std::move(detail));
}

}  // namespace

// The prefix alone decides: "eval_scn_1" matches, "s1" does not.
bool is_eval_scenario_session(std::string_view session_id) {
  return session_id.starts_with("eval_scn_");
}

// `backlog` must be the counter that this queue's forwarder decrements. With a separate one the
// count would only grow, and past the threshold the ephemeral events would be dropped for good.
ChatEventQueueSink::ChatEventQueueSink(std::string session_id, EventQueue::Sender sender,
                                       std::shared_ptr<EventBacklog> backlog, std::string label)
    : session_id_(std::move(session_id)),
      sender_(std::move(sender)),
      backlog_(std::move(backlog)),
      label_(std::move(label)) {}

void ChatEventQueueSink::enqueue_chat_event(const chat::ChatEvent& event) const {
  std::string_view kind = chat::chat_event_kind_str(event);
  // The check and the increment below are separate steps, so concurrent callers can overshoot the
  // threshold a little. Events that are not ephemeral are queued at any backlog.
  std::uint64_t backlog = backlog_->load(std::memory_order_acquire);
  if (backlog >= kEphemeralDropBacklog && is_ephemeral_event_type(kind)) {
    log::trace(kTarget, "dropping ephemeral chat event from congested session event queue",
               {{"sink", label_},
                {"event_type", kind},
                {"backlog_len", backlog},
                {"threshold", kEphemeralDropBacklog}});
    return;
  }
  nlohmann::json value = session_event_value(session_id_, event);
  // Counted before the send: the forwarder may take the event at once, and its decrement at 0
  // would do nothing, leaving the count one too high after a late increment.
  backlog_->fetch_add(1, std::memory_order_acq_rel);
  if (!sender_.send(std::move(value))) {
    decrement(*backlog_);
    log::warn(kTarget, "failed to enqueue chat event",
              {{"error", "the session event forwarder has ended"}, {"sink", label_}});
  }
}

// Each batch is published before the next receive, which keeps the queue's order. If three more
// events wait behind the one received, the batch holds four.
boost::asio::awaitable<void> forward_session_events(AppState state, std::string session_id,
                                                    EventQueue::Receiver receiver,
                                                    std::shared_ptr<EventBacklog> backlog,
                                                    CancelSignal finished) {
  // Lives in the frame around the loop, so the signal fires only after the last publish has
  // returned.
  FireOnExit fire{std::move(finished)};
  while (std::optional<nlohmann::json> value = co_await receiver.recv()) {
    // What queued up meanwhile goes along, so the durable events among them
    // share one store transaction.
    std::vector<nlohmann::json> batch;
    batch.push_back(std::move(*value));
    while (std::optional<nlohmann::json> more = receiver.try_recv()) {
      batch.push_back(std::move(*more));
    }
    // Counted down before the publish, so the backlog covers only events still in the queue, not
    // the batch in hand.
    for (std::size_t i = 0; i < batch.size(); ++i) decrement(*backlog);
    co_await publish_session_events(state, session_id, std::move(batch));
  }
}

boost::asio::awaitable<void> events_forwarded(const RunEventsForwarding& forwarding) {
  // Without a started forwarder nobody would fire the signal, and the wait would not end.
  if (forwarding.started.load(std::memory_order_acquire)) co_await forwarding.finished.cancelled();
}

void apply_run_limits(chat::AgenticRunOptions& options, const settings::AgentSettings& settings) {
  // A setting of 0 becomes 1 rather than "no limit", and one above the cap is cut to the cap. The
  // next two limits follow the same rule.
  options.max_iterations =
      std::clamp<std::uint64_t>(settings.agentic_max_iterations, 1, kMaxIterationsLimit);
  options.max_tool_calls =
      std::clamp<std::uint64_t>(settings.max_tool_calls, 1, kMaxToolCallsLimit);
  options.max_frontend_local_calls =
      std::clamp<std::uint64_t>(settings.max_frontend_local_calls, 1, kMaxFrontendLocalCallsLimit);
  options.token_counter = core::make_token_counter(settings.token_counter);
  options.context_window_tokens = kDefaultContextWindowTokens;
}

// Does more than fill in options: each call creates a queue and spawns its forwarder. `forwarding`
// may be null when nobody waits for the events. The callbacks hold copies of the state because
// they outlive this call.
chat::AgenticRunOptions start_session_run(const AppState& state, const std::string& session_id,
                                          std::shared_ptr<RunEventsForwarding> forwarding) {
  const settings::AgentSettings& settings = state.config->settings;
  chat::AgenticRunOptions options;
  // The loop hands the goals over right before each checkpoint: both are
  // stored in one job.
  auto goals = std::make_shared<GoalsForCheckpoint>();
  options.goal_sink = [goals](std::vector<chat::SessionGoal> handed) {
    return keep_goals(goals, std::move(handed));
  };
  // The goals are taken when the sink is called, not when the write runs, so later goals cannot
  // slip into this checkpoint. The awaitable refers to the state captured here, so the sink must
  // outlive it.
  options.checkpoint_sink = [state, goals](std::string session, std::string checkpoint) {
    return insert_checkpoint(state, std::move(session), std::move(checkpoint), goals->take());
  };
  options.conversation_sink = [state](const chat::Conversation& conversation) {
    return store_conversation(state, conversation.session_id, conversation);
  };
  // An evaluation scenario's run gets no write-back callback, so it spawns no memory write-back
  // from here.
  if (!is_eval_scenario_session(session_id)) {
    options.memory_writeback = [state](memory::MemoryRecordInput record) {
      spawn_memory_writeback(state, std::move(record));
    };
  }
  options.plan_transition_sink = [state](std::string session, std::string phase, std::string status,
                                         std::string detail) {
    spawn_plan_transition_append(state, std::move(session), std::move(phase), std::move(status),
                                 std::move(detail));
  };

  auto [sender, receiver] = EventQueue::create();
  auto backlog = std::make_shared<EventBacklog>(0);
  CancelSignal finished = forwarding ? forwarding->finished : CancelSignal();
  spawn(
      forward_session_events(state, session_id, std::move(receiver), backlog, std::move(finished)),
      "session event forwarder");
  // Set after the spawn, so whoever reads true has a forwarder that will fire the signal. The
  // release pairs with the acquire load in events_forwarded.
  if (forwarding) forwarding->started.store(true, std::memory_order_release);
  ChatEventQueueSink sink(session_id, std::move(sender), std::move(backlog), kSinkLabel);
  options.chat_event_sink = [sink = std::move(sink)](const chat::ChatEvent& event) {
    sink.enqueue_chat_event(event);
  };

  options.full_result_writer = full_result_writer(state.config->data_dir / kToolResultsDir);
  if (!settings.hooks.empty()) {
    auto hooks = std::make_shared<const std::vector<settings::UserHook>>(settings.hooks);
    options.hook_runners = std::vector<std::shared_ptr<const chat::ToolHookRunner>>{
        std::make_shared<const chat::UserHookRunner>(std::move(hooks))};
  }
  // Must come before the model profile is read: it sets the default context window and would
  // otherwise overwrite the profile's own.
  apply_run_limits(options, settings);
  if (const std::shared_ptr<const llm::LlmConfig>& config = state.models->llm_config) {
    options.context_window_tokens =
        config->context_window_tokens.value_or(kDefaultContextWindowTokens);
    // A profile that does not make a client leaves the run without one.
    if (llm::LlmResult<llm::LlmClient> client = llm::new_llm_client(*config)) {
      options.model_client = std::make_shared<const llm::LlmClient>(std::move(*client));
    }
  }
  return options;
}

boost::asio::awaitable<void> insert_checkpoint(
    const AppState& state, std::string session_id, std::string checkpoint,
    std::optional<std::vector<chat::SessionGoal>> goals) {
  const store::Store& store = state.store;
  // Read before the job is queued, so the timestamp does not include the wait for the serial
  // thread.
  std::int64_t ts_ms = now_ms();
  // Capturing by reference works because this coroutine's frame holds the values and stays
  // suspended until the write is done.
  auto write = [&store, &session_id, &checkpoint, &goals, ts_ms] {
    if (goals) write_session_goals(store, session_id, *goals);
    // A checkpoint that cannot be stored is left out; the run goes on.
    Status stored = store::insert_checkpoint(store, session_id, ts_ms, checkpoint);
    if (!stored) {
      log::warn(kTarget, "insert_checkpoint failed",
                {{"session_id", session_id}, {"error", stored.error().message()}});
    }
  };
  // A short write on every step of a run: the serial thread's kind of job.
  co_await run_serial(std::move(write));
}

// Returns without waiting; the write-back goes on as a detached task, and its outcome does not
// reach the caller.
void spawn_memory_writeback(const AppState& state, memory::MemoryRecordInput record) {
  memory::default_provenance(record, "connector", "inferred");
  spawn(agentic_memory_writeback(state, std::move(record)), "agentic memory write-back");
}

void spawn_plan_transition_append(const AppState& state, std::string session_id, std::string phase,
                                  std::string status, std::string detail) {
  spawn(append_plan_transition_task(state, std::move(session_id), std::move(phase),
                                    std::move(status), std::move(detail)),
        "plan transition append");
}

}  // namespace korvend::daemon
