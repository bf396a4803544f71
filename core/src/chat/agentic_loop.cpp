#include "core/src/chat/agentic_loop.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "base/src/async/sleep.hpp"
#include "base/src/clock.hpp"
#include "base/src/ids.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/log.hpp"
#include "base/src/text.hpp"
#include "core/src/chat/checkpoint.hpp"
#include "core/src/chat/compaction.hpp"
#include "core/src/chat/request_size.hpp"
#include "core/src/chat/tool_evidence.hpp"
#include "core/src/llm/transport.hpp"
#include "core/src/memory/search_tokens.hpp"
#include "core/src/planner/tool_args_check.hpp"

namespace korvend::chat {

namespace asio = boost::asio;
using records::Capability;
using records::PermissionDecision;
using records::ToolResultStatus;

namespace {

constexpr char kAgenticLoopLogTarget[] = "korvend_core::chat::agentic_loop";
constexpr std::size_t kPreviewBytes = 500;
constexpr std::size_t kMemoryContentChars = 280;
constexpr auto kRetryDelay = std::chrono::milliseconds(50);

constexpr char kSkippedAfterConfirm[] = "skipped: awaiting approval of prior tool";
constexpr char kSkippedAfterDenial[] = "skipped: prior tool was denied";

// {"ok": false, "error": text}: a call refused before execution.
nlohmann::json refusal(std::string text) { return {{"ok", false}, {"error", std::move(text)}}; }

// {"error": code, "message": text, "tool": name}: an error result made by
// the loop in place of a tool's own.
nlohmann::json loop_error_result(std::string code, std::string message, std::string tool) {
  return {{"error", std::move(code)}, {"message", std::move(message)}, {"tool", std::move(tool)}};
}

ChatEvent delta_event(const planner::PlannerDelta& delta) {
  if (const auto* text = std::get_if<planner::TextDelta>(&delta)) {
    return event_kind::TextDelta{text->text, std::nullopt};
  }
  if (const auto* reasoning = std::get_if<planner::ReasoningDelta>(&delta)) {
    return event_kind::ReasoningDelta{reasoning->text, std::nullopt};
  }
  if (const auto* retry = std::get_if<planner::RetryNotice>(&delta)) {
    return model_retry_trace_event(retry->text);
  }
  const auto& args = std::get<planner::ToolArgumentsDelta>(delta);
  return event_kind::ToolArgumentsDelta{args.tool_call_id, args.index, args.delta};
}

std::string count_text(const std::optional<std::uint64_t>& count) {
  return count ? std::to_string(*count) : "unknown";
}

tools::ToolCallRequest call_request(const Capability& capability, const planner::ToolPlan& call,
                                    const std::string& session_id, PermissionDecision decision) {
  tools::ToolCallRequest request;
  request.connector_id = capability.connector_id;
  request.tool_name = call.tool_name;
  request.tool_call_id = call.tool_call_id.value_or("");
  request.session_id = session_id;
  request.args = call.args;
  request.decision = decision;
  request.execution_class = capability.execution_class;
  request.execution_policy = capability.execution_policy;
  return request;
}

ToolCallIds ids_of(const planner::ToolPlan& call, const Capability& capability) {
  return {call.tool_call_id.value_or(""), capability.connector_id, call.tool_name};
}

bool is_frontend_local(const Capability& capability) {
  return capability.execution_class == records::ToolOwnershipClass::kFrontendLocal;
}

// The events of a call the pre hooks or the argument check refused.
InvocationOutcome blocked_invocation(const Capability& capability, const planner::ToolPlan& call,
                                     PermissionDecision decision, std::string code,
                                     std::string message, std::string trace) {
  InvocationOutcome outcome;
  outcome.preview = code + ": " + message;
  outcome.result = loop_error_result(std::move(code), std::move(message), call.tool_name);
  outcome.status = ToolResultStatus::kError;
  outcome.events.push_back(new_tool_call_event(ids_of(call, capability), call.args,
                                               records::capability_snapshot(capability, decision)));
  outcome.events.push_back(
      new_tool_result_event(ids_of(call, capability), outcome.result, outcome.status));
  outcome.events.push_back(new_plain_trace_event(std::move(trace)));
  return outcome;
}

const std::vector<std::shared_ptr<const ToolHookRunner>>& hook_runners(
    const AgenticRunOptions& options) {
  static const std::vector<std::shared_ptr<const ToolHookRunner>> kNoHooks;
  return options.hook_runners ? *options.hook_runners : kNoHooks;
}

// The outcome of a call the first blocking pre hook stopped, or none when
// every runner lets it go on.
asio::awaitable<std::optional<InvocationOutcome>> run_pre_hooks(const AgenticRunOptions& options,
                                                                const std::string& session_id,
                                                                const Capability& capability,
                                                                const planner::ToolPlan& call,
                                                                PermissionDecision decision) {
  for (const std::shared_ptr<const ToolHookRunner>& hook : hook_runners(options)) {
    std::optional<std::string> reason =
        co_await hook->pre_tool_use(session_id, capability.connector_id, call.tool_name, call.args);
    if (reason) {
      std::string trace = "tool invocation blocked by hook: " + *reason;
      co_return blocked_invocation(capability, call, decision, "hook_blocked", std::move(*reason),
                                   std::move(trace));
    }
  }
  co_return std::nullopt;
}

// Hands the result to each post hook in turn. A runner that fails replaces
// it by the "post_hook_failed" error result (status error), adds its trace to
// `events` and skips the rest.
asio::awaitable<void> run_post_hooks(const AgenticRunOptions& options,
                                     const std::string& session_id, const Capability& capability,
                                     const planner::ToolPlan& call, nlohmann::json& result,
                                     ToolResultStatus& status, std::vector<ChatEvent>& events) {
  for (const std::shared_ptr<const ToolHookRunner>& hook : hook_runners(options)) {
    Result<nlohmann::json> replaced = co_await hook->post_tool_use(
        session_id, capability.connector_id, call.tool_name, call.args, result);
    if (!replaced) {
      result = loop_error_result("post_hook_failed", replaced.error().message(), call.tool_name);
      status = ToolResultStatus::kError;
      events.push_back(new_plain_trace_event("tool result post-processing hook failed: " +
                                             replaced.error().message()));
      co_return;
    }
    result = std::move(*replaced);
  }
}

// How a step's calls ended.
enum class CallsEnd {
  kNextIteration,  // every call was handled; store a checkpoint and go on
  kReturn,         // the run ended; its `done` event is in the list
  kFail,           // a sequential invocation failed, or a record of the run could not be
                   // stored; the run ends with the error
};

// One run: the loop's state and its steps.
class AgenticRun {
 public:
  AgenticRun(const ChatToolInvoker& invoker, const planner::Planner& planner,
             const SessionToolPolicy& policy, Conversation& conversation,
             const AgenticRunOptions& options, log::SpanContext spans)
      : invoker_(invoker),
        planner_(planner),
        policy_(policy),
        conversation_(conversation),
        options_(options),
        spans_(std::move(spans)),
        start_(std::chrono::steady_clock::now()),
        sizer_(planner, policy.capabilities, run_token_counter(options)) {
    budget_.max_tool_calls = options.max_tool_calls;
    budget_.max_frontend_local_calls = options.max_frontend_local_calls;
  }

  asio::awaitable<AgenticLoopResult> run() {
    events_.push_back(new_text_event(kAgenticLoopStartText));
    std::uint64_t limit = std::max<std::uint64_t>(options_.max_iterations, 1);
    for (std::uint64_t i = 0; i < limit; ++i) {
      BudgetStatus before_step = budget_now();
      if (auto* halt = std::get_if<budget_status::Halt>(&before_step)) {
        if (Status stored = co_await store_unstored_step(); !stored) co_return fail(stored.error());
        emit_error_and_done(halt->text);
        co_return std::move(events_);
      }
      // Both change the conversation, which the unstored step is read from.
      co_await rank_tools();
      Result<std::uint64_t> size = co_await size_within_threshold();
      if (!size) co_return co_await fail_after_storing(std::move(size.error()));
      if (options_.steering_source) {
        if (Status stored = co_await store_unstored_step(); !stored) co_return fail(stored.error());
        if (take_steered_messages()) {
          // A steered message is the latest user message now: what came
          // before it may be summarised to make room for it.
          co_await rank_tools();
          size = co_await size_within_threshold();
          if (!size) co_return co_await fail_after_storing(std::move(size.error()));
        }
      }
      // A request past the window would be refused: it is not sent.
      if (*size > options_.context_window_tokens) {
        co_return co_await fail_after_storing(window_error(
            conversation_.messages, *size, options_.context_window_tokens, sizer_.function()));
      }
      // Measured: the send path's size check need not count it again.
      next_request_tokens_ = *size;
      Result<planner::PlannerStep> planned = co_await plan_while_storing();
      if (!planned) co_return fail(std::move(planned.error()));
      planner::PlannerStep& step = *planned;
      if (step.usage && records::token_usage_has_any(*step.usage)) {
        report_usage(i + 1, *step.usage);
      }

      bool tool_step =
          !step.tool_calls.empty() && step.stop_reason == planner::PlannerStopReason::kToolUse;
      BudgetStatus after_step = budget_now();
      if (auto* halt = std::get_if<budget_status::Halt>(&after_step)) {
        if (tool_step) {
          emit_error_and_done(halt->text);
          co_return std::move(events_);
        }
        keep_final_text(step);
        if (Status stored = co_await finish_completed(); !stored) co_return fail(stored.error());
        co_return std::move(events_);
      }
      if (auto* warn = std::get_if<budget_status::Warn>(&after_step)) {
        emit(new_plain_trace_event("budget warn: " + warn->text));
      }

      if (tool_step) {
        record_tool_step(step);
        CallsEnd end = co_await run_calls(step.tool_calls);
        if (end == CallsEnd::kFail) co_return fail(std::move(failure_));
        if (end == CallsEnd::kReturn) co_return std::move(events_);
        // Stored while the next model request runs (plan_while_storing).
        step_unstored_ = true;
        continue;
      }

      keep_final_text(step);
      if (take_follow_up_messages()) {
        Status stored = co_await emit_checkpoint(conversation_, options_, kCheckpointInProgress);
        if (!stored) co_return fail(stored.error());
        continue;
      }
      if (Status stored = co_await finish_completed(); !stored) co_return fail(stored.error());
      co_return std::move(events_);
    }
    if (Status stored = co_await store_unstored_step(); !stored) co_return fail(stored.error());
    emit_error_and_done(kIterationsExhausted);
    co_return std::move(events_);
  }

 private:
  // Ranks the tools for the latest user message, and tells when the
  // window made the ranking leave tools out.
  asio::awaitable<void> rank_tools() {
    co_await sizer_.rank_for(conversation_.messages, options_.context_window_tokens);
    std::vector<std::string> left_out = sizer_.take_left_out();
    if (!left_out.empty()) {
      emit(tools_left_out_trace_event(left_out, options_.context_window_tokens));
    }
  }

  // The model's next step. When the last tool step is still to be stored,
  // it is stored while the request runs, which goes out first: the model's
  // wait hides the commit, and the run goes on with the answer only once
  // the step is stored. Nothing changes the conversation meanwhile (the
  // request borrows it). A step that cannot be stored cuts the request and
  // ends the run with its error, whatever the model answered; a crash
  // before the commit leaves the calls to their notes, as one during the
  // calls does.
  asio::awaitable<Result<planner::PlannerStep>> plan_while_storing() {
    if (!step_unstored_) co_return co_await plan_next_step();
    step_unstored_ = false;
    auto executor = co_await asio::this_coro::executor;
    auto [order, plan_error, planned, store_error, stored] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, plan_next_step(), asio::deferred),
            asio::co_spawn(executor, store_step(), asio::deferred))
            .async_wait(CutPlanUnlessStored{}, asio::use_awaitable);
    if (store_error) std::rethrow_exception(store_error);
    if (!stored) co_return fail(std::move(stored.error()));
    if (plan_error) std::rethrow_exception(plan_error);
    co_return std::move(planned);
  }

  // The size of the next request (tokens), once compaction has kept it
  // within its threshold. A request whose body has no more bytes than the
  // threshold has no more tokens either, so it needs neither a count nor a
  // compaction: its size is given as its bytes, a figure no smaller than
  // its count, which is only held against the window above the threshold.
  asio::awaitable<Result<std::uint64_t>> size_within_threshold() {
    const std::uint64_t threshold =
        compaction_threshold(options_.context_profile, options_.context_window_tokens);
    next_built_.reset();
    if (last_planner_tokens_.value_or(0) <= threshold) {
      planner::SizedStep sized = sizer_.size_within(conversation_.messages, threshold);
      if (sized.tokens <= threshold) {
        // The conversation and the ranked tools stay as they are until the
        // request leaves: the body measured is the one sent.
        next_built_ = std::move(sized.built);
        co_return sized.tokens;
      }
    }
    co_return co_await compact_conversation(conversation_, options_, last_planner_tokens_,
                                            sizer_.function(),
                                            [this] { return store_unstored_step(); });
  }

  // Cuts the model request once its step could not be stored.
  struct CutPlanUnlessStored {
    asio::cancellation_type_t operator()(const std::exception_ptr& error,
                                         const Status& stored) const {
      return error || !stored ? asio::cancellation_type::all : asio::cancellation_type::none;
    }
    asio::cancellation_type_t operator()(const std::exception_ptr&,
                                         const Result<planner::PlannerStep>&) const {
      return asio::cancellation_type::none;
    }
  };

  asio::awaitable<Result<planner::PlannerStep>> plan_next_step() {
    // A body built when it was sized is sent as it stands: the tools it
    // offers are in it already.
    std::vector<Capability> ranked = next_built_ ? std::vector<Capability>() : sizer_.ranked();
    planner::PlannerDeltaSink on_delta = [this](const planner::PlannerDelta& delta) {
      emit(delta_event(delta));
    };
    // The conversation does not change until the step is back.
    planner::StepRequest request =
        planner::StepRequest::borrowing(conversation_.session_id, conversation_.messages);
    request.tokens_at_most = next_request_tokens_;
    request.built = std::move(next_built_);
    co_await llm::await_pending_stop(options_.stop_requested);
    co_return co_await planner_.plan_step_streaming(std::move(request), std::move(ranked),
                                                    std::move(on_delta));
  }

  // The last tool step's calls and results, with an in-progress checkpoint.
  asio::awaitable<Status> store_step() {
    if (options_.conversation_sink) co_await options_.conversation_sink(conversation_);
    co_return co_await emit_checkpoint(conversation_, options_, kCheckpointInProgress);
  }

  // Stores the last tool step now if it is still to be stored.
  asio::awaitable<Status> store_unstored_step() {
    if (!step_unstored_) co_return Status();
    step_unstored_ = false;
    co_return co_await store_step();
  }

  // Ends the run with `error` once the last tool step is stored; with the
  // store's error when it cannot be.
  asio::awaitable<AgenticLoopResult> fail_after_storing(Error error) {
    if (Status stored = co_await store_unstored_step(); !stored) co_return fail(stored.error());
    co_return fail(std::move(error));
  }

  void emit(ChatEvent event) {
    if (options_.chat_event_sink) options_.chat_event_sink(event);
    events_.push_back(std::move(event));
  }

  void emit_error_and_done(std::string text) {
    emit(new_error_event(std::move(text)));
    emit(new_status_event(DoneStatus::kError));
  }

  // The last checkpoint, then the `done`; a checkpoint that cannot be
  // stored ends the run with its error instead.
  asio::awaitable<Status> finish_completed() {
    Status stored = co_await emit_checkpoint(conversation_, options_, kCheckpointCompleted);
    if (!stored) co_return stored;
    emit(new_status_event(DoneStatus::kCompleted));
    co_return Status();
  }

  BudgetStatus budget_now() { return check_run_budget_since(policy_.budget, usage_, start_); }

  void report_usage(std::uint64_t attempt, const records::TokenUsage& usage) {
    emit(planner_usage_trace_event(attempt, usage));
    account_planner_usage(usage_, usage, policy_.price_per_output_token);
    last_planner_tokens_ = planner_call_tokens(usage);
  }

  // True when the steering source gave messages, which were appended.
  bool take_steered_messages() {
    if (!options_.steering_source) return false;
    std::vector<SessionMessage> messages = options_.steering_source();
    for (SessionMessage& message : messages) {
      emit(new_text_event("[Steered] " + message.text));
      conversation_.messages.push_back(std::move(message));
    }
    return !messages.empty();
  }

  // True when the follow-up source gave messages, which were appended.
  bool take_follow_up_messages() {
    if (!options_.follow_up_source) return false;
    std::vector<SessionMessage> messages = options_.follow_up_source();
    if (messages.empty()) return false;
    for (SessionMessage& message : messages) {
      emit(new_text_event("[Follow-up] " + message.text));
      conversation_.messages.push_back(std::move(message));
    }
    return true;
  }

  void append_message(SessionMessage message) {
    message.ts_ms = now_ms();
    conversation_.messages.push_back(std::move(message));
  }

  // The model's text of a step that ends the turn.
  void keep_final_text(const planner::PlannerStep& step) {
    if (!step.text) return;
    SessionMessage message;
    message.role = MessageRole::kAssistant;
    message.text = *step.text;
    append_message(std::move(message));
    emit(new_text_event(*step.text));
  }

  // Gives every call an id and appends the assistant message of the step.
  void record_tool_step(planner::PlannerStep& step) {
    SessionMessage message;
    message.role = MessageRole::kAssistant;
    message.text = step.text.value_or("");
    for (planner::ToolPlan& call : step.tool_calls) {
      if (!call.tool_call_id) call.tool_call_id = uuid_v4();
      message.tool_use_blocks.push_back({{"type", "tool_use"},
                                         {"id", *call.tool_call_id},
                                         {"name", call.tool_name},
                                         {"input", call.args}});
    }
    message.thinking_blocks = step.thinking_blocks;
    append_message(std::move(message));
    if (step.text) emit(new_text_event(*step.text));
  }

  void append_tool_message(const planner::ToolPlan& call, const nlohmann::json& content) {
    SessionMessage message;
    message.role = MessageRole::kTool;
    message.text = json::compact(content);
    message.tool_call_id = call.tool_call_id;
    message.tool_name = call.tool_name;
    append_message(std::move(message));
  }

  // The tool message of an executed call, on every path: an oversized
  // result is shortened before it enters the conversation.
  asio::awaitable<void> append_result_message(const planner::ToolPlan& call,
                                              const nlohmann::json& result,
                                              ToolResultStatus status) {
    append_tool_message(call, co_await tool_result_content(options_, conversation_.session_id,
                                                           call.tool_call_id.value_or(""),
                                                           call.tool_name, result, status));
  }

  // Refuses the calls from `first` on with `text`. Each refusal is told by a
  // `trace` naming the call, so that a client sees every call of the step
  // answered, not only those that ran.
  void refuse_rest(const std::vector<planner::ToolPlan>& calls, std::size_t first,
                   const std::string& text) {
    for (std::size_t k = first; k < calls.size(); ++k) {
      emit(new_trace_event(text, {{"tool_call_id", calls[k].tool_call_id.value_or("")},
                                  {"tool_name", calls[k].tool_name}}));
      append_tool_message(calls[k], refusal(text));
    }
  }

  asio::awaitable<CallsEnd> run_calls(const std::vector<planner::ToolPlan>& calls) {
    if (std::optional<std::vector<const Capability*>> batch = batch_capabilities(calls)) {
      co_return co_await run_batch(calls, *batch);
    }
    for (std::size_t k = 0; k < calls.size(); ++k) {
      std::optional<CallsEnd> end = co_await run_sequential_call(calls, k);
      if (end) co_return *end;
    }
    co_return CallsEnd::kNextIteration;
  }

  // The capabilities of a step that runs as a batch: two calls or more, each
  // a read of a known tool that the policy allows with object arguments that
  // pass the check. None sends the step to sequential mode.
  std::optional<std::vector<const Capability*>> batch_capabilities(
      const std::vector<planner::ToolPlan>& calls) const {
    if (calls.size() < 2) return std::nullopt;
    std::vector<const Capability*> capabilities;
    for (const planner::ToolPlan& call : calls) {
      const Capability* capability = find_capability_for_call(policy_.capabilities, call);
      if (capability == nullptr || capability->risk != records::CapabilityRisk::kRead ||
          policy_decision_with_overrides(policy_, *capability, call.args) !=
              PermissionDecision::kAllow ||
          !call.args.is_object() || planner::check_tool_args(capability->schema, call.args)) {
        return std::nullopt;
      }
      capabilities.push_back(capability);
    }
    return capabilities;
  }

  asio::awaitable<CallsEnd> run_batch(const std::vector<planner::ToolPlan>& calls,
                                      const std::vector<const Capability*>& capabilities) {
    std::uint64_t frontend = 0;
    for (const Capability* capability : capabilities) frontend += is_frontend_local(*capability);
    if (std::optional<std::string> refused =
            check_tool_call_budget(budget_, calls.size(), frontend)) {
      refuse_rest(calls, 0, *refused);
      emit_error_and_done(*refused);
      co_return CallsEnd::kReturn;
    }
    // The pre hooks of every call run first, in the model's order; a call
    // one of them blocks gets its error result and does not run.
    std::vector<std::optional<InvocationOutcome>> blocked(calls.size());
    for (std::size_t k = 0; k < calls.size(); ++k) {
      blocked[k] = co_await run_pre_hooks(options_, conversation_.session_id, *capabilities[k],
                                          calls[k], PermissionDecision::kAllow);
    }
    for (std::size_t k = 0; k < calls.size(); ++k) {
      emit(new_tool_call_event(
          ids_of(calls[k], *capabilities[k]), calls[k].args,
          records::capability_snapshot(*capabilities[k], PermissionDecision::kAllow)));
    }

    // All calls start together; their results are recorded in the model's
    // order once every one has ended.
    std::vector<std::optional<Result<tools::ToolCallResult>>> results(calls.size());
    auto executor = co_await asio::this_coro::executor;
    using Op =
        decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
    std::vector<Op> ops;
    for (std::size_t k = 0; k < calls.size(); ++k) {
      if (blocked[k]) continue;
      tools::ToolCallRequest request = call_request(
          *capabilities[k], calls[k], conversation_.session_id, PermissionDecision::kAllow);
      ops.push_back(asio::co_spawn(
          executor, store_call_result(std::move(request), capabilities[k]->risk, results[k]),
          asio::deferred));
    }
    if (!ops.empty()) {
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    }

    for (std::size_t k = 0; k < calls.size(); ++k) {
      if (blocked[k]) {
        // Its tool_call event is out already; the result and the hook's trace follow.
        for (std::size_t e = 1; e < blocked[k]->events.size(); ++e) {
          emit(std::move(blocked[k]->events[e]));
        }
        co_await append_result_message(calls[k], blocked[k]->result, blocked[k]->status);
        continue;
      }
      nlohmann::json result;
      ToolResultStatus status = ToolResultStatus::kError;
      if (results[k] && *results[k]) {
        result = std::move((*results[k])->result);
        status = (*results[k])->status;
        std::vector<ChatEvent> hook_events;
        co_await run_post_hooks(options_, conversation_.session_id, *capabilities[k], calls[k],
                                result, status, hook_events);
        for (ChatEvent& event : hook_events) emit(std::move(event));
      } else {
        std::string message = results[k] ? results[k]->error().message() : "tool call did not end";
        result =
            loop_error_result("tool_invocation_failed", std::move(message), calls[k].tool_name);
      }
      emit(new_tool_result_event(ids_of(calls[k], *capabilities[k]), result, status));
      emit(new_plain_trace_event(tool_status_trace_text(status)));
      co_await append_result_message(calls[k], result, status);
    }
    co_return CallsEnd::kNextIteration;
  }

  asio::awaitable<void> store_call_result(tools::ToolCallRequest request,
                                          records::CapabilityRisk risk,
                                          std::optional<Result<tools::ToolCallResult>>& out) {
    out.emplace(co_await execute_with_retry(invoker_, std::move(request), risk, spans_));
  }

  // Handles call k; an ending of the step when the call ends it.
  asio::awaitable<std::optional<CallsEnd>> run_sequential_call(
      const std::vector<planner::ToolPlan>& calls, std::size_t k) {
    const planner::ToolPlan& call = calls[k];
    if (Status recorded = co_await check_trajectory(call); !recorded) {
      failure_ = std::move(recorded.error());
      co_return CallsEnd::kFail;
    }
    const Capability* capability = find_capability_for_call(policy_.capabilities, call);
    if (capability == nullptr) {
      refuse(call, "planned tool is not available or not allowed: " + call.tool_name);
      co_return std::nullopt;
    }
    if (!call.args.is_object()) {
      refuse(call, "planned tool args must be an object for " + call.tool_name);
      co_return std::nullopt;
    }
    if (std::optional<std::string> refused =
            check_tool_call_budget(budget_, 1, is_frontend_local(*capability) ? 1 : 0)) {
      refuse_rest(calls, k, *refused);
      emit_error_and_done(*refused);
      co_return CallsEnd::kReturn;
    }
    move_goal(call.tool_name, GoalStatus::kPending, GoalStatus::kActive);

    switch (policy_decision_with_overrides(policy_, *capability, call.args)) {
      case PermissionDecision::kConfirm: {
        emit(new_tool_pending_event(
            {call.tool_call_id.value_or(""), capability->connector_id, call.tool_name}, call.args,
            records::held_call_snapshot(*capability)));
        refuse_rest(calls, k + 1, kSkippedAfterConfirm);
        Status stored = co_await emit_checkpoint(conversation_, options_, kCheckpointPending);
        if (!stored) {
          failure_ = std::move(stored.error());
          co_return CallsEnd::kFail;
        }
        emit(new_status_event(DoneStatus::kPending));
        co_return CallsEnd::kReturn;
      }
      case PermissionDecision::kDeny: {
        std::string denied = "planned tool is denied by policy: " + call.tool_name;
        emit(new_plain_trace_event(denied));
        emit(event_kind::ToolDenied{denied,
                                    call.tool_call_id.value_or(""),
                                    capability->connector_id,
                                    call.tool_name,
                                    {{"connector_id", capability->connector_id},
                                     {"risk", std::string(json::enum_name(capability->risk))},
                                     {"decision", "Deny"}}});
        append_tool_message(call, refusal(denied));
        refuse_rest(calls, k + 1, kSkippedAfterDenial);
        Status stored = co_await emit_checkpoint(conversation_, options_, kCheckpointDenied);
        if (!stored) {
          failure_ = std::move(stored.error());
          co_return CallsEnd::kFail;
        }
        emit(new_status_event(DoneStatus::kCompleted));
        co_return CallsEnd::kReturn;
      }
      case PermissionDecision::kAllow:
        break;
    }

    Result<InvocationOutcome> outcome =
        co_await invoke_with_hooks(invoker_, options_, PermissionDecision::kAllow, *capability,
                                   call, conversation_.session_id, spans_);
    if (!outcome) {
      failure_ = std::move(outcome.error());
      co_return CallsEnd::kFail;
    }
    for (ChatEvent& event : outcome->events) emit(std::move(event));
    co_await append_result_message(call, outcome->result, outcome->status);
    if (outcome->status == ToolResultStatus::kOk) {
      move_goal(call.tool_name, GoalStatus::kActive, GoalStatus::kDone);
      if (options_.memory_writeback) {
        options_.memory_writeback(
            tool_outcome_memory_record(conversation_.session_id, call.tool_name, outcome->preview));
      }
    }
    co_return std::nullopt;
  }

  void refuse(const planner::ToolPlan& call, std::string text) {
    emit(new_plain_trace_event(text));
    append_tool_message(call, refusal(std::move(text)));
  }

  // Moves the first goal in `from` whose summary names the tool to `to`
  // and reports it.
  void move_goal(const std::string& tool_name, GoalStatus from, GoalStatus to) {
    if (!options_.goals) return;
    std::string tool = core::unicode_lower(tool_name);
    std::optional<SessionGoal> moved = options_.goals->update([&](std::vector<SessionGoal>& goals) {
      for (SessionGoal& goal : goals) {
        if (goal.status != from) continue;
        if (core::unicode_lower(goal.summary).find(tool) == std::string::npos) continue;
        goal.status = to;
        return std::optional<SessionGoal>(goal);
      }
      return std::optional<SessionGoal>();
    });
    if (moved) emit(new_goal_update_event(*moved));
  }

  // The call against the predicted trajectory; the error is that of a
  // divergence transition that could not be stored.
  asio::awaitable<Status> check_trajectory(const planner::ToolPlan& call) {
    if (!options_.predicted_trajectory) co_return Status();
    PredictedTrajectory& trajectory = *options_.predicted_trajectory;
    std::string divergence;
    {
      std::lock_guard lock(trajectory.mu);
      bool named = false;
      bool open_step = false;
      for (const PredictedStep& step : trajectory.steps) {
        if (step.tool_name == call.tool_name) named = true;
        if (!step.done && step.tool_name) open_step = true;
      }
      if (named || !open_step) co_return Status();
      divergence = fmt::format("tool {} not in predicted trajectory", call.tool_name);
      trajectory.divergence = divergence;
      trajectory.diverged = true;
    }
    emit(new_plain_trace_event("dream diverged: " + divergence));
    if (!options_.plan_transition_sink) co_return Status();
    co_return co_await options_.plan_transition_sink(conversation_.session_id, "dream", "diverged",
                                                     divergence);
  }

  const ChatToolInvoker& invoker_;
  const planner::Planner& planner_;
  const SessionToolPolicy& policy_;
  Conversation& conversation_;
  const AgenticRunOptions& options_;
  log::SpanContext spans_;
  std::chrono::steady_clock::time_point start_;
  // The size of the next model request, with the capabilities it offers.
  RequestSizer sizer_;
  std::vector<ChatEvent> events_;
  ToolCallBudget budget_;
  RunUsage usage_;
  // The token size of the last planner call that reported usage.
  std::optional<std::uint64_t> last_planner_tokens_;
  // The size of the next step request, as sized before it is sent.
  std::optional<std::uint64_t> next_request_tokens_;
  // The body of the next request as it was sized, when the planner keeps
  // it (planner::StepRequest::built); none after a compaction.
  std::shared_ptr<const planner::BuiltStep> next_built_;
  // The last tool step is not stored yet (plan_while_storing).
  bool step_unstored_ = false;
  Error failure_;  // the error of a failed sequential invocation or record
};

}  // namespace

asio::awaitable<AgenticLoopResult> start_agentic_loop(const ChatToolInvoker& invoker,
                                                      const planner::Planner& planner,
                                                      const SessionToolPolicy& policy,
                                                      Conversation& conversation,
                                                      const AgenticRunOptions& options,
                                                      log::SpanContext spans) {
  log::SpanContext run_spans = spans.child(
      log::Level::kInfo, kAgenticLoopLogTarget, "run_agentic_loop_with_options",
      {{"session_id", conversation.session_id}, {"max_iterations", options.max_iterations}});
  co_return co_await run_agentic_loop_with_options(invoker, planner, policy, conversation, options,
                                                   std::move(run_spans));
}

asio::awaitable<AgenticLoopResult> run_agentic_loop_with_options(const ChatToolInvoker& invoker,
                                                                 const planner::Planner& planner,
                                                                 const SessionToolPolicy& policy,
                                                                 Conversation& conversation,
                                                                 const AgenticRunOptions& options,
                                                                 log::SpanContext spans) {
  AgenticRun run(invoker, planner, policy, conversation, options, std::move(spans));
  co_return co_await run.run();
}

ChatEvent tools_left_out_trace_event(const std::vector<std::string>& tool_names,
                                     std::uint64_t window) {
  return new_trace_event(fmt::format("tools left out to fit the context window of {} tokens: {}",
                                     window, fmt::join(tool_names, ", ")),
                         {{"left_out", tool_names}, {"window", window}});
}

ChatEvent planner_usage_trace_event(std::uint64_t attempt, const records::TokenUsage& usage) {
  return new_trace_event(
      fmt::format("planner usage: attempt={}, input_tokens={}, output_tokens={}, total_tokens={}",
                  attempt, count_text(usage.input_tokens), count_text(usage.output_tokens),
                  count_text(usage.total_tokens)),
      {{"attempt", attempt}, {"llm_usage", records::token_usage_to_value(usage)}});
}

asio::awaitable<Result<InvocationOutcome>> invoke_with_hooks(
    const ChatToolInvoker& invoker, const AgenticRunOptions& options, PermissionDecision decision,
    const Capability& capability, planner::ToolPlan call, std::string session_id,
    log::SpanContext parent) {
  if (!call.tool_call_id) call.tool_call_id = uuid_v4();
  log::SpanContext spans =
      parent.child(log::Level::kInfo, kAgenticLoopLogTarget, "invoke_capability",
                   {{"tool_call_id", *call.tool_call_id},
                    {"decision", std::string(json::enum_name(decision))},
                    {"session_id", session_id},
                    {"connector_id", capability.connector_id},
                    {"tool_name", call.tool_name}});
  if (std::optional<InvocationOutcome> blocked =
          co_await run_pre_hooks(options, session_id, capability, call, decision)) {
    co_return std::move(*blocked);
  }
  if (std::optional<std::string> rejected =
          planner::check_tool_args(capability.schema, call.args)) {
    std::string trace = "tool args rejected: " + *rejected;
    co_return blocked_invocation(capability, call, decision, "schema_validation_failed",
                                 std::move(*rejected), std::move(trace));
  }

  InvocationOutcome outcome;
  outcome.events.push_back(new_tool_call_event(ids_of(call, capability), call.args,
                                               records::capability_snapshot(capability, decision)));
  tools::ToolCallRequest request = call_request(capability, call, session_id, decision);
  Result<tools::ToolCallResult> executed =
      co_await execute_with_retry(invoker, std::move(request), capability.risk, spans);
  if (!executed) co_return fail(std::move(executed.error()));
  outcome.result = std::move(executed->result);
  outcome.status = executed->status;

  co_await run_post_hooks(options, session_id, capability, call, outcome.result, outcome.status,
                          outcome.events);
  outcome.events.push_back(
      new_tool_result_event(ids_of(call, capability), outcome.result, outcome.status));
  outcome.events.push_back(new_plain_trace_event(tool_status_trace_text(outcome.status)));
  outcome.preview = json_preview(outcome.result, kPreviewBytes);
  co_return outcome;
}

asio::awaitable<Result<tools::ToolCallResult>> execute_with_retry(const ChatToolInvoker& invoker,
                                                                  tools::ToolCallRequest request,
                                                                  records::CapabilityRisk risk,
                                                                  log::SpanContext spans) {
  if (risk != records::CapabilityRisk::kRead) co_return co_await invoker.invoke(std::move(request));
  tools::ToolCallRequest again = request;
  Result<tools::ToolCallResult> first = co_await invoker.invoke(std::move(request));
  if (first) co_return first;
  log::event(spans, log::Level::kWarn, kAgenticLoopLogTarget,
             "tool invocation failed; retrying once", {{"error", first.error().message()}});
  co_await sleep_for(kRetryDelay);
  co_return co_await invoker.invoke(std::move(again));
}

PermissionDecision policy_decision_with_overrides(const SessionToolPolicy& policy,
                                                  const Capability& capability,
                                                  const nlohmann::json& args) {
  for (const PolicyLayer& layer : policy.layers) {
    if (std::optional<PermissionDecision> decision = layer(capability, args)) return *decision;
  }
  return tools::decide_tool_policy(policy.permissions, capability, args);
}

const Capability* find_capability_for_call(const std::vector<Capability>& capabilities,
                                           const planner::ToolPlan& call) {
  for (const Capability& capability : capabilities) {
    if (capability.tool_name != call.tool_name) continue;
    if (call.connector_id && capability.connector_id != *call.connector_id) continue;
    return &capability;
  }
  return nullptr;
}

nlohmann::json tool_result_content(const nlohmann::json& result, ToolResultStatus status) {
  return {{"status", std::string(json::enum_name(status))}, {"result", result}};
}

std::string tool_status_trace_text(ToolResultStatus status) {
  switch (status) {
    case ToolResultStatus::kOk:
      return "connector tool completed";
    case ToolResultStatus::kError:
      return "connector tool failed";
    case ToolResultStatus::kDenied:
      return "connector tool denied";
    case ToolResultStatus::kRequiresClientHost:
      return "connector tool requires a client host";
  }
  return "connector tool failed";
}

memory::MemoryRecordInput tool_outcome_memory_record(const std::string& session_id,
                                                     const std::string& tool_name,
                                                     const std::string& preview) {
  std::string shown = text::shorten_chars(preview, kMemoryContentChars);
  memory::MemoryRecordInput record;
  record.namespace_ = "session:" + session_id;
  record.content = fmt::format("session={} tool={}: {}", session_id, tool_name, shown);
  record.tags = {"tool_outcome", "tool:" + tool_name};
  record.metadata = {
      {"source", "agentic_loop"}, {"session_id", session_id}, {"tool_name", tool_name}};
  record.kind = memory::MemoryKind::kEpisodic;
  nlohmann::json outcome = nlohmann::json::parse(preview, nullptr, false);
  record.outcome = outcome.is_discarded() ? nlohmann::json(preview) : std::move(outcome);
  return record;
}

asio::awaitable<Status> emit_checkpoint(const Conversation& conversation,
                                        const AgenticRunOptions& options, std::string status) {
  std::optional<std::vector<SessionGoal>> goals;
  if (options.goals) goals = options.goals->snapshot();
  if (goals && options.goal_sink) co_await options.goal_sink(*goals);
  std::string checkpoint =
      checkpoint_json_text(build_session_checkpoint(goals, status, conversation.messages.size()));
  if (!options.checkpoint_sink) co_return Status();
  co_return co_await options.checkpoint_sink(conversation.session_id, std::move(checkpoint));
}

}  // namespace korvend::chat
