// The agentic tool loop: one agentic run over a session's conversation. Each
// iteration asks the planner for the next step, records it in the
// conversation and executes the step's tool calls — a batch of harmless
// reads all at once (each passing the pre hooks first, its result the post
// hooks after), anything else one by one with its policy decision, hooks and
// argument check — writing every result back as a tool message.
// Between iterations it enforces the run's budgets and stores a checkpoint.
// Every step is reported as a chat event through the options' sink, and the
// whole list of the run's events is returned.
//
// A coroutine for the shared runtime, run on one task (a strand): the
// conversation, options, policy, planner and invoker must outlive it. The
// caller may abandon it at any wait; the conversation then holds what was
// appended until then.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/log.hpp"
#include "core/src/chat/events.hpp"
#include "core/src/chat/run_options.hpp"
#include "core/src/chat/run_policy.hpp"
#include "core/src/chat/tool_invoker.hpp"
#include "core/src/planner/planner.hpp"
#include "core/src/planner/tool_plan.hpp"
#include "core/src/records/capability.hpp"
#include "core/src/records/session_message.hpp"
#include "core/src/tools/tool_call.hpp"

namespace korvend::chat {

// The first event of every run's list; never handed to the sink.
inline constexpr char kAgenticLoopStartText[] = "Received. Starting agentic loop.";
inline constexpr char kIterationsExhausted[] =
    "agentic loop exhausted max_iterations without end_turn";

// The run's events, oldest first, ending with a `done` event; or the
// planner's error, the error of a sequential invocation that failed (after
// its retry, for reads), or the error of a checkpoint or plan transition
// that could not be stored (the run must not go on as if it had been).
using AgenticLoopResult = Result<std::vector<ChatEvent>>;

// Coroutines keep no spans entered across their waits: each function below
// takes the spans its log records go under, by default those entered by the
// caller at the call.

// run_agentic_loop_with_options inside the log span
// "run_agentic_loop_with_options" (fields session_id, max_iterations).
boost::asio::awaitable<AgenticLoopResult> start_agentic_loop(
    const ChatToolInvoker& invoker, const planner::Planner& planner,
    const SessionToolPolicy& policy, Conversation& conversation, const AgenticRunOptions& options,
    log::SpanContext spans = log::current_spans());

boost::asio::awaitable<AgenticLoopResult> run_agentic_loop_with_options(
    const ChatToolInvoker& invoker, const planner::Planner& planner,
    const SessionToolPolicy& policy, Conversation& conversation, const AgenticRunOptions& options,
    log::SpanContext spans = log::current_spans());

// What one allowed call's invocation produced.
struct InvocationOutcome {
  // "hook_blocked: <reason>", "schema_validation_failed: <error>", or the
  // result's compact JSON cut to 500 bytes (on a character boundary) and
  // "..." when longer.
  std::string preview;
  std::vector<ChatEvent> events;  // not yet handed to the sink
  nlohmann::json result;
  records::ToolResultStatus status = records::ToolResultStatus::kOk;
};

// Runs one allowed call: the pre hooks and the argument check (either may
// block it with an error result), the `tool_call` event, the execution with
// its retry, the post hooks, the `tool_result` event and its status trace.
// A call without an id gets a new one. The error is the executor's. Runs in
// the log span "invoke_capability" (fields tool_call_id, decision,
// session_id, connector_id, tool_name).
boost::asio::awaitable<Result<InvocationOutcome>> invoke_with_hooks(
    const ChatToolInvoker& invoker, const AgenticRunOptions& options,
    records::PermissionDecision decision, const records::Capability& capability,
    planner::ToolPlan call, std::string session_id, log::SpanContext spans = log::current_spans());

// Invokes once; an error of a read-risk tool is logged as a warning and
// retried once after 50 ms. A result with an error status is a result.
boost::asio::awaitable<Result<tools::ToolCallResult>> execute_with_retry(
    const ChatToolInvoker& invoker, tools::ToolCallRequest request, records::CapabilityRisk risk,
    log::SpanContext spans = log::current_spans());

// The first opinion of the policy's layers, else decide_tool_policy with
// its permission context.
records::PermissionDecision policy_decision_with_overrides(const SessionToolPolicy& policy,
                                                           const records::Capability& capability,
                                                           const nlohmann::json& args);

// The first capability with the call's tool name and, when the call names a
// connector, that connector; null when none.
const records::Capability* find_capability_for_call(
    const std::vector<records::Capability>& capabilities, const planner::ToolPlan& call);

// What the tool message of an executed call holds (its text is the compact
// JSON of this): {"result": result, "status": status word}.
nlohmann::json tool_result_content(const nlohmann::json& result, records::ToolResultStatus status);
// The trace of a run whose ranked tools did not fit the window with its
// latest message: "tools left out to fit the context window of <window>
// tokens: <tool names, comma-separated>", data {"left_out": [names],
// "window": window}.
ChatEvent tools_left_out_trace_event(const std::vector<std::string>& tool_names,
                                     std::uint64_t window);
// The trace "planner usage: attempt=<n>, input_tokens=<n>, output_tokens=<n>,
// total_tokens=<n>" (each count "unknown" when absent) with the data
// {"attempt", "llm_usage"}.
ChatEvent planner_usage_trace_event(std::uint64_t attempt, const records::TokenUsage& usage);

// The trace after an executed call: "connector tool completed", "... failed",
// "... denied" or "connector tool requires a client host".
std::string tool_status_trace_text(records::ToolResultStatus status);

// The memory of a successful call: namespace "session:<id>", content
// "session=<id> tool=<name>: <preview cut to 280 characters, … when cut>",
// tags "tool_outcome" and "tool:<name>", the loop's metadata, the preview as
// outcome (parsed when it is JSON), kind episodic, no provenance.
memory::MemoryRecordInput tool_outcome_memory_record(const std::string& session_id,
                                                     const std::string& tool_name,
                                                     const std::string& preview);

// Hands the goals to the goal sink (when the run has both), then the
// checkpoint of the conversation with `status` to the checkpoint sink; the
// sink's error when the checkpoint could not be stored.
boost::asio::awaitable<Status> emit_checkpoint(const Conversation& conversation,
                                               const AgenticRunOptions& options,
                                               std::string status);

}  // namespace korvend::chat
