#include "core/src/chat/turn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/src/json_writer.hpp"
#include "base/src/stderr_line.hpp"
#include "core/src/chat/agentic_loop.hpp"
#include "core/src/chat/compaction.hpp"
#include "core/src/chat/goal_decomposition.hpp"
#include "core/src/chat/hooks.hpp"
#include "core/src/chat/request_size.hpp"
#include "core/src/chat/tool_call_turn.hpp"
#include "core/src/llm/client.hpp"
#include "core/src/llm/completion.hpp"
#include "core/src/memory/entries.hpp"
#include "core/src/memory/reflection.hpp"
#include "core/src/planner/planner.hpp"
#include "core/src/tokens/token_counter.hpp"

namespace korvend::chat {

namespace {

// What ends a turn, gathered as it closes, and the one place its closing
// status is decided. Each failure is told once, in the order it came: one
// whose message an earlier failure already holds (a record the run could
// not store at a step and again at its close, or the event stream's failure
// that the body already returned) is not told again.
class TurnEnding {
 public:
  void fail(const Error& error) { add(error.joined(), error.chain()); }
  void fail(std::string text) { add(text, {text}); }
  // The run was cut short (its slot cancelled): it ends "aborted".
  void cut_short() {
    cut_short_ = true;
    fail(std::string(kTurnAborted));
  }
  bool failed() const { return !errors_.empty(); }
  const std::string& first() const { return errors_.front(); }

  // "aborted" when the run was cut short, "error" when anything failed,
  // else as its events close.
  DoneStatus status(DoneStatus as_events_close) const {
    if (cut_short_) return DoneStatus::kAborted;
    return failed() ? DoneStatus::kError : as_events_close;
  }
  RunEnd end(DoneStatus as_events_close) && {
    RunEnd end;
    end.done = status(as_events_close);
    end.errors = std::move(errors_);
    return end;
  }

 private:
  void add(std::string text, const std::vector<std::string>& messages) {
    if (std::find(told_.begin(), told_.end(), messages.front()) != told_.end()) return;
    told_.insert(told_.end(), messages.begin(), messages.end());
    errors_.push_back(std::move(text));
  }

  std::vector<std::string> errors_;  // what the `error` events say
  std::vector<std::string> told_;    // every message of every failure told
  bool cut_short_ = false;
};

// What the goal and conversation sinks were handed last, until the next
// checkpoint takes it and stores it in the same transaction. The loop hands
// the conversation over right before a checkpoint, so a step's calls are
// still kept before the next model call. The conversation is the loop's
// own, kept by address: it outlives the loop's sinks and does not change
// between the hand-over and the checkpoint.
class StepForCheckpoint {
 public:
  void keep_goals(std::vector<SessionGoal> goals) {
    std::lock_guard lock(mu_);
    goals_ = std::move(goals);
  }
  void keep_conversation(const Conversation& conversation) {
    std::lock_guard lock(mu_);
    conversation_ = &conversation;
  }
  std::optional<std::vector<SessionGoal>> take_goals() {
    std::lock_guard lock(mu_);
    return std::exchange(goals_, std::nullopt);
  }
  const Conversation* take_conversation() {
    std::lock_guard lock(mu_);
    return std::exchange(conversation_, nullptr);
  }

 private:
  std::mutex mu_;
  std::optional<std::vector<SessionGoal>> goals_;  // guarded by mu_
  const Conversation* conversation_ = nullptr;     // guarded by mu_
};

boost::asio::awaitable<void> keep_goals(std::shared_ptr<StepForCheckpoint> kept,
                                        std::vector<SessionGoal> goals) {
  kept->keep_goals(std::move(goals));
  co_return;
}

boost::asio::awaitable<void> keep_conversation(std::shared_ptr<StepForCheckpoint> kept,
                                               const Conversation& conversation) {
  kept->keep_conversation(conversation);
  co_return;
}

// What the turn's planner calls and its text answer are given: the message
// and the runtime context.
planner::PlanRequest turn_plan_request(const std::string& session_id, const TurnInput& input) {
  return planner::PlanRequest(session_id, input.message, input.context);
}

// What the body returns when the kill switch stopped it: its `done`
// "aborted" alone (a body that ran returns more events).
bool body_stopped_by_kill_switch(const std::vector<ChatEvent>& events) {
  return events.size() == 1 && closing_status(events) == DoneStatus::kAborted;
}

// Runs the task to its end, keeping what it returns in `out`.
template <class T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

boost::asio::awaitable<void> store_reflection_of(TurnPorts& ports,
                                                 const std::vector<ChatEvent>& events) {
  std::vector<memory::MemoryRecordInput> records =
      session_reflection_records(ports.session_id(), events);
  co_await ports.store_reflection(std::move(records));
}

boost::asio::awaitable<TurnResult> run_agentic_body(TurnInput input,
                                                    std::shared_ptr<TurnPorts> ports) {
  Result<Conversation> loaded = co_await ports->load_history();
  if (!loaded) co_return fail(std::move(loaded.error()));
  Conversation conversation = std::move(*loaded);
  prepare_turn_conversation(conversation, input);

  AgenticLoopResult outcome;
  std::shared_ptr<SharedGoals> goals;
  {
    // The options hold the sending end of the run's event stream: they go
    // before the wait for its last event to be published. The goal
    // decomposition's retries are told on it too.
    AgenticRunOptions options = ports->run_options(input.settings);
    // A message too large for the window with no history at all fails the
    // run before any model is asked.
    RequestSizer sizer(*input.planner, input.policy.capabilities, run_token_counter(options));
    co_await sizer.rank_for(conversation.messages, options.context_window_tokens);
    Status fits = latest_message_fits(conversation.messages, options.context_window_tokens, sizer);
    if (!fits) co_return fail(std::move(fits.error()));
    std::string goal_message = input.message;
    std::vector<SessionGoal> decomposed =
        co_await decompose_goals(input.settings, std::move(goal_message), options.chat_event_sink);
    goals = std::make_shared<SharedGoals>(std::move(decomposed));
    options.goals = goals;
    outcome = co_await start_agentic_loop(ports->tool_invoker(), *input.planner, input.policy,
                                          conversation, options);
  }
  if (!outcome) co_return fail(std::move(outcome.error()));
  Status published = co_await ports->run_events_published();
  if (!published) co_return fail(std::move(published.error()));

  // The run is closed only once what it leaves is stored.
  std::vector<SessionGoal> kept = goals->snapshot();
  Status stored = co_await ports->store_run_result(conversation, *outcome, std::move(kept));
  if (!stored) co_return fail(std::move(stored.error()));
  co_await store_reflection_of(*ports, *outcome);
  co_return std::move(*outcome);
}

boost::asio::awaitable<TurnResult> run_plain_body(TurnInput input,
                                                  std::shared_ptr<TurnPorts> ports) {
  planner::PlanRequest request = turn_plan_request(ports->session_id(), input);
  Result<std::vector<ChatEvent>> events = co_await run_tool_call_turn(
      std::move(request), input.policy, ports->tool_invoker(), *input.planner);
  if (!events) co_return fail(std::move(events.error()));
  co_await store_reflection_of(*ports, *events);
  co_return std::move(*events);
}

}  // namespace

TurnStrategy choose_turn_strategy(bool has_planner, bool agentic_loop, bool has_text_model) {
  if (has_planner && agentic_loop) return TurnStrategy::kAgentic;
  return has_text_model ? TurnStrategy::kTextAnswer : TurnStrategy::kPlain;
}

void apply_run_limits(AgenticRunOptions& options, const settings::AgentSettings& settings) {
  options.max_iterations =
      std::clamp<std::uint64_t>(settings.agentic_max_iterations, 1, kMaxIterationsLimit);
  options.max_tool_calls =
      std::clamp<std::uint64_t>(settings.max_tool_calls, 1, kMaxToolCallsLimit);
  options.max_frontend_local_calls =
      std::clamp<std::uint64_t>(settings.max_frontend_local_calls, 1, kMaxFrontendLocalCallsLimit);
  options.token_counter = core::make_token_counter(settings.token_counter);
  options.context_window_tokens = kDefaultContextWindowTokens;
}

AgenticRunOptions agentic_run_options(std::shared_ptr<TurnPorts> ports,
                                      const TurnSettings& settings) {
  AgenticRunOptions options;
  // The loop hands the goals and the conversation over right before a
  // checkpoint: all three are stored in one transaction.
  auto step = std::make_shared<StepForCheckpoint>();
  options.goal_sink = [step](std::vector<SessionGoal> handed) {
    return keep_goals(step, std::move(handed));
  };
  options.conversation_sink = [step](const Conversation& conversation) {
    return keep_conversation(step, conversation);
  };
  options.checkpoint_sink = [ports, step](std::string session, std::string checkpoint) {
    return ports->store_checkpoint(std::move(session), std::move(checkpoint), step->take_goals(),
                                   step->take_conversation());
  };
  if (ports->writes_memories()) {
    options.memory_writeback = [ports](memory::MemoryRecordInput record) {
      ports->write_memory(std::move(record));
    };
  }
  // The loop names the run's own session, the ports' session.
  options.plan_transition_sink = [ports](std::string, std::string phase, std::string status,
                                         std::string detail) {
    return ports->append_plan_transition(std::move(phase), std::move(status), std::move(detail));
  };
  // The closing `done` is returned with the run's events and published once
  // the run is stored (finish_run).
  options.chat_event_sink = [sink = ports->open_run_events()](const ChatEvent& event) {
    if (!std::holds_alternative<event_kind::Done>(event)) sink(event);
  };
  options.full_result_writer = [ports](std::string session_id, std::string tool_call_id,
                                       std::string tool_name, std::string result_text) {
    return ports->keep_full_result(std::move(session_id), std::move(tool_call_id),
                                   std::move(tool_name), std::move(result_text));
  };
  options.stop_requested = [ports] { return ports->stop_requested(); };
  apply_run_settings(options, settings);
  return options;
}

void apply_run_settings(AgenticRunOptions& options, const TurnSettings& settings) {
  if (!settings.agent.hooks.empty()) {
    auto hooks = std::make_shared<const std::vector<settings::UserHook>>(settings.agent.hooks);
    options.hook_runners = std::vector<std::shared_ptr<const ToolHookRunner>>{
        std::make_shared<const UserHookRunner>(std::move(hooks))};
  }
  apply_run_limits(options, settings.agent);
  if (const std::shared_ptr<const llm::LlmConfig>& config = settings.profile) {
    options.context_window_tokens =
        config->context_window_tokens.value_or(kDefaultContextWindowTokens);
    // A profile that does not make a client leaves the run without one.
    if (llm::LlmResult<llm::LlmClient> client = llm::new_llm_client(*config, settings.model_gate)) {
      client->stop_requested = options.stop_requested;
      options.model_client = std::make_shared<const llm::LlmClient>(std::move(*client));
    }
  }
}

boost::asio::awaitable<std::vector<SessionGoal>> decompose_goals(const TurnSettings& settings,
                                                                 std::string message,
                                                                 ChatEventSink progress) {
  SessionGoal root = new_session_goal(message, fallback_goal_kind(message));
  std::vector<SessionGoal> goals = {root};
  const std::shared_ptr<const llm::LlmConfig>& profile = settings.profile;
  if (!settings.agent.goal_decompose || !profile) co_return goals;
  llm::LlmResult<llm::LlmClient> client = llm::new_llm_client(*profile, settings.model_gate);
  if (!client) co_return goals;
  if (progress) {
    client->on_retry = [progress](std::string_view notice) {
      progress(model_retry_trace_event(std::string(notice)));
    };
  }
  Result<llm::TextCompletion> answer = co_await llm::complete_text(
      std::move(*client), std::string(kGoalDecompositionPrompt), std::move(message));
  if (!answer) co_return goals;
  GoalDecomposition decomposition = parse_goal_decomposition(answer->text, root.id);
  if (decomposition.truncated_from) {
    print_stderr_line(fmt::format("korvend: goal decomposition returned {} items, truncating to {}",
                                  *decomposition.truncated_from, kMaxSubGoals));
  }
  for (SessionGoal& goal : decomposition.sub_goals) goals.push_back(std::move(goal));
  co_return goals;
}

void prepare_turn_conversation(Conversation& conversation, const TurnInput& input) {
  // The message, stored when it was accepted, goes after the turn's context.
  SessionMessage user_message = make_user_message(input.message);
  if (input.message_stored && !conversation.messages.empty() &&
      conversation.messages.back().role == MessageRole::kUser &&
      conversation.messages.back().text == input.message) {
    user_message = std::move(conversation.messages.back());
    conversation.messages.pop_back();
  }
  if (input.context) {
    // The turn's context replaces the one an earlier turn showed.
    if (std::optional<SessionMessage> context = runtime_context_message(*input.context)) {
      std::erase_if(conversation.messages, is_runtime_context_message);
      conversation.messages.push_back(std::move(*context));
    }
  }
  conversation.messages.push_back(std::move(user_message));
}

std::vector<memory::MemoryRecordInput> session_reflection_records(
    const std::string& session_id, const std::vector<ChatEvent>& events) {
  std::vector<memory::ToolOutcome> outcomes;
  for (const ChatEvent& event : events) {
    const auto* result = std::get_if<event_kind::ToolResult>(&event);
    if (result == nullptr || result->status != records::ToolResultStatus::kOk) continue;
    memory::ToolOutcome outcome{session_id, result->tool_name, json::compact(result->result),
                                std::nullopt};
    if (!result->result.is_null()) outcome.result = result->result;
    outcomes.push_back(std::move(outcome));
  }
  std::vector<memory::MemoryRecordInput> records;
  if (outcomes.empty()) return records;
  for (const memory::ToolOutcome& outcome : outcomes) {
    if (std::optional<memory::MemoryRecordInput> record =
            memory::build_reflection_records(session_id, outcome)) {
      records.push_back(std::move(*record));
    }
  }
  if (records.size() >= 2) records.push_back(memory::session_summary_record(session_id, outcomes));
  for (memory::MemoryRecordInput& record : records) {
    memory::default_provenance(record, "agent", "agent_self");
  }
  return records;
}

boost::asio::awaitable<TurnResult> run_turn_body(TurnInput input,
                                                 std::shared_ptr<TurnPorts> ports) {
  if (input.failed_before) co_return fail(std::move(*input.failed_before));
  // A run started while the kill switch is armed asks no model: it says why
  // and ends "aborted".
  std::optional<std::string> engaged = std::move(input.kill_switch);
  if (!engaged) engaged = co_await ports->kill_switch_armed();
  if (engaged) {
    Status told = co_await ports->publish_event(new_error_event(std::move(*engaged)));
    if (!told) co_return fail(std::move(told.error()));
    co_return std::vector<ChatEvent>{new_status_event(DoneStatus::kAborted)};
  }
  // A run stopped before it got here was handed no planner (it triaged
  // nothing): it names its stop, not the planner it lacks.
  if (ports->stop_requested()) co_return fail(kTurnAborted);
  if (!input.planner) co_return fail("no planner configured");
  if (input.strategy == TurnStrategy::kAgentic) {
    boost::asio::awaitable<TurnResult> agentic =
        run_agentic_body(std::move(input), std::move(ports));
    co_return co_await std::move(agentic);
  }
  boost::asio::awaitable<TurnResult> plain = run_plain_body(std::move(input), std::move(ports));
  co_return co_await std::move(plain);
}

boost::asio::awaitable<void> run_turn(TurnInput input, std::shared_ptr<TurnPorts> ports) {
  const TurnStrategy strategy = input.strategy;
  planner::PlanRequest answer_request = turn_plan_request(ports->session_id(), input);
  std::optional<ChatEvent> context_trace = input.context_trace;
  std::optional<std::string> capability_sync_error = input.capability_sync_error;

  // Only the body races the cancel signal: a cancel before or after it does
  // not cut the turn short.
  // Every argument of an awaited call is a named local: temporaries built
  // inside a co_await expression are destroyed twice by some compilers.
  std::optional<TurnResult> body;
  std::shared_ptr<TurnPorts> body_ports = ports;
  boost::asio::awaitable<TurnResult> body_task =
      run_turn_body(std::move(input), std::move(body_ports));
  boost::asio::awaitable<void> kept_body = keep_result(std::move(body_task), body);
  bool finished = co_await ports->until_cancelled(std::move(kept_body));
  // What the turn publishes follows every event the run published, also
  // when the run was cut short.
  Status published = co_await ports->run_events_published();
  // What ends the turn, in order: the body's error, a record that could not
  // be stored, the text answer's error. Each is published as an `error`,
  // with its causes, so the client reads what happened.
  TurnEnding ending;
  if (!finished) {
    ending.cut_short();
  } else if (!*body) {
    ending.fail(body->error());
  }
  if (!published) ending.fail(published.error());
  if (Status stored = co_await ports->store_call_records(); !stored) ending.fail(stored.error());

  DoneStatus as_events_close = DoneStatus::kCompleted;
  const std::vector<ChatEvent>* events = finished && *body ? &**body : nullptr;
  if (events != nullptr) {
    // The read-backs are stored together: one commit however many calls
    // the run made.
    std::vector<PlanTransitionNote> readbacks;
    for (ToolReadback& readback : tool_readbacks(*events)) {
      readbacks.push_back(
          {"tool_readback", std::move(readback.status), std::move(readback.detail)});
    }
    if (!ending.failed() && !readbacks.empty()) {
      Status stored = co_await ports->append_plan_transitions(std::move(readbacks));
      if (!stored) ending.fail(stored.error());
    }
    as_events_close = closing_status(*events);
    // An agentic run has published its events through its own stream, but
    // for its closing `done`. When the planner chose no tool, a text answer
    // takes the place of the no-tool error and the body's `done`.
    std::optional<std::vector<ChatEvent>> before_answer;
    if (strategy == TurnStrategy::kTextAnswer) before_answer = events_before_text_answer(*events);
    if (strategy != TurnStrategy::kAgentic) {
      // A body the kill switch stopped did nothing: no trace of the turn's
      // start follows the `error` that names the switch.
      if (body_stopped_by_kill_switch(*events)) {
        context_trace.reset();
        capability_sync_error.reset();
      }
      std::vector<ChatEvent> to_publish = turn_events_in_order(
          context_trace, capability_sync_error, before_answer ? *before_answer : *events);
      // The closing `done` is the run's last event, published by finish_run.
      if (!to_publish.empty() && std::holds_alternative<event_kind::Done>(to_publish.back())) {
        to_publish.pop_back();
      }
      // What follows an event the store refused is not sent.
      for (ChatEvent& event : to_publish) {
        ChatEvent one = std::move(event);
        Status sent = co_await ports->publish_event(std::move(one));
        if (!sent) {
          ending.fail(sent.error());
          break;
        }
      }
    }
    if (before_answer && !ending.failed()) {
      std::optional<Status> answered;
      boost::asio::awaitable<Status> answer_task =
          ports->stream_text_answer(std::move(answer_request));
      boost::asio::awaitable<void> kept_answer = keep_result(std::move(answer_task), answered);
      bool answer_finished = co_await ports->until_cancelled(std::move(kept_answer));
      if (!answer_finished) {
        ending.cut_short();
      } else if (!*answered) {
        ending.fail(answered->error());
      }
      as_events_close = DoneStatus::kCompleted;
    }
  }
  // The turn's end is recorded before the run closes, so that a record that
  // cannot be stored is still told in the run's events.
  std::string summary = ending.failed() ? "error=" + ending.first() : turn_summary(*body);
  const DoneStatus recorded_status = ending.status(as_events_close);
  std::string turn_status = recorded_status == DoneStatus::kAborted
                                ? "aborted"
                                : (recorded_status == DoneStatus::kError ? "error" : "ok");
  std::string phase = "completed";
  Status recorded =
      co_await ports->append_plan_transition(std::move(phase), std::move(turn_status), summary);
  if (!recorded) ending.fail(recorded.error());
  co_await ports->finish_run(std::move(ending).end(as_events_close));
}

std::vector<ToolReadback> tool_readbacks(const std::vector<ChatEvent>& events) {
  std::vector<ToolReadback> out;
  for (const ChatEvent& event : events) {
    if (!std::holds_alternative<event_kind::ToolResult>(event)) continue;
    std::string status = chat_event_status(event).value_or("unknown");
    out.push_back({status, fmt::format("connector={};tool={};status={}",
                                       event_connector_id(event).value_or("unknown"),
                                       event_tool_name(event).value_or("unknown"), status)});
  }
  return out;
}

std::vector<ChatEvent> turn_events_in_order(const std::optional<ChatEvent>& context_trace,
                                            const std::optional<std::string>& capability_sync_error,
                                            const std::vector<ChatEvent>& events) {
  std::vector<ChatEvent> out;
  if (context_trace) out.push_back(*context_trace);
  if (capability_sync_error) {
    out.push_back(
        new_plain_trace_event("connector capability sync degraded: " + *capability_sync_error));
  }
  out.insert(out.end(), events.begin(), events.end());
  return out;
}

std::optional<std::vector<ChatEvent>> events_before_text_answer(
    const std::vector<ChatEvent>& events) {
  auto is_no_tool_error = [](const ChatEvent& event) {
    const auto* error = std::get_if<event_kind::ErrorMessage>(&event);
    return error != nullptr && is_no_tool_selected(error->content);
  };
  if (std::none_of(events.begin(), events.end(), is_no_tool_error)) return std::nullopt;
  std::vector<ChatEvent> out;
  for (const ChatEvent& event : events) {
    if (is_no_tool_error(event) || std::holds_alternative<event_kind::Done>(event)) continue;
    out.push_back(event);
  }
  return out;
}

DoneStatus closing_status(const std::vector<ChatEvent>& events) {
  if (events.empty()) return DoneStatus::kCompleted;
  const auto* done = std::get_if<event_kind::Done>(&events.back());
  return done != nullptr ? done->status : DoneStatus::kCompleted;
}

std::string turn_summary(const TurnResult& result) {
  if (result) return fmt::format("events={}", result->size());
  return "error=" + result.error().joined();
}

}  // namespace korvend::chat
