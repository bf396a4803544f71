// The planning operations a session run asks of a model, and the values they
// take and give.
//
// A Planner is implemented by the provider planner (one model profile) and by
// the fallback chain. It is shared between tasks through a std::shared_ptr;
// the operations never change the planner, so implementations must be safe
// to call concurrently. Each operation is a coroutine for the shared runtime
// that yields a value or an Error. It takes its arguments by value and, once
// called, no longer refers to the planner object, so neither the caller's
// objects nor the planner need outlive it. The awaiting task's executor must
// be a strand (every task of Runtime::spawn runs on one): streamed deltas are
// delivered through it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/planner/tool_plan.hpp"
#include "core/src/records/capability.hpp"
#include "core/src/records/chat_context.hpp"
#include "core/src/records/session_message.hpp"
#include "core/src/records/token_usage.hpp"
#include "core/src/tokens/token_counter.hpp"

namespace korvend::planner {

using Capabilities = std::vector<records::Capability>;

// One planning call of a chat turn's single tool-call path. The declared
// constructor keeps it from being an aggregate: g++ 12 destroys braced
// aggregates made inside a co_await expression twice.
struct PlanRequest {
  PlanRequest() = default;
  PlanRequest(std::string session_id, std::string user_message,
              std::optional<records::ChatContext> context = std::nullopt)
      : session_id(std::move(session_id)),
        user_message(std::move(user_message)),
        context(std::move(context)) {}

  std::string session_id;    // recorded in the log span
  std::string user_message;  // also the query of the capability selection
  std::optional<records::ChatContext> context;
};

// A step request's body as its size was measured on it (Planner::size_step),
// kept so that the send sends those very bytes instead of building them
// again. Only the planner that made it reads it.
class BuiltStep {
 public:
  virtual ~BuiltStep() = default;
};

// The running conversation of the agentic loop.
struct StepRequest {
  StepRequest() = default;
  StepRequest(std::string session_id, std::vector<chat::SessionMessage> messages)
      : session_id(std::move(session_id)), messages(std::move(messages)) {}

  // A request that reads `messages` where they are instead of holding a
  // copy: the agentic loop's conversation, which outlives the step and does
  // not change while the loop waits for it. Copies of the request read the
  // same messages.
  static StepRequest borrowing(std::string session_id,
                               const std::vector<chat::SessionMessage>& messages) {
    StepRequest request;
    request.session_id = std::move(session_id);
    request.borrowed_ = &messages;
    return request;
  }

  // The conversation, in order: the borrowed messages, else `messages`.
  const std::vector<chat::SessionMessage>& conversation() const {
    return borrowed_ != nullptr ? *borrowed_ : messages;
  }

  std::string session_id;
  std::vector<chat::SessionMessage> messages;  // in conversation order
  // A figure no smaller than step_request_tokens of this request by the
  // run's token counter, when its sender measured it (the agentic loop
  // does before each step): the size check at the send path then need not
  // count the body again (llm::JsonText::tokens_at_most).
  std::optional<std::uint64_t> tokens_at_most;
  // The body size_step built for this very request (its conversation, the
  // same capabilities) and measured as `tokens_at_most`, when the sender
  // kept it: plan_step_streaming then sends it as it stands and does not
  // read its `capabilities`. None: the body is built from the request.
  std::shared_ptr<const BuiltStep> built;

 private:
  const std::vector<chat::SessionMessage>* borrowed_ = nullptr;
};

// A step request's size (Planner::size_step) and, when the planner keeps
// it, the body it was measured on.
struct SizedStep {
  std::uint64_t tokens = 0;
  std::shared_ptr<const BuiltStep> built;
};

struct PlanOutcome {
  std::optional<records::TokenUsage> usage;
  std::optional<ToolPlan> plan;  // none when the model chose nothing

  bool operator==(const PlanOutcome&) const = default;
};

enum class PlannerStopReason { kEndTurn, kToolUse, kMaxTokens };

struct PlannerStep {
  std::optional<std::string> text;
  std::vector<ToolPlan> tool_calls;             // in answer order
  std::vector<nlohmann::json> thinking_blocks;  // kept for the next request
  std::optional<records::TokenUsage> usage;
  PlannerStopReason stop_reason = PlannerStopReason::kEndTurn;

  bool operator==(const PlannerStep&) const = default;
};

// Streamed pieces of a step answer.
struct TextDelta {
  std::string text;
  bool operator==(const TextDelta&) const = default;
};
struct ReasoningDelta {
  std::string text;
  bool operator==(const ReasoningDelta&) const = default;
};
struct ToolArgumentsDelta {
  std::string delta;
  std::optional<std::string> tool_call_id;
  std::uint64_t index = 0;
  bool operator==(const ToolArgumentsDelta&) const = default;
};
// Not a piece of the answer: the request is about to be tried again
// (llm::retry_notice's text), so whoever follows the step sees it live.
struct RetryNotice {
  std::string text;
  bool operator==(const RetryNotice&) const = default;
};
using PlannerDelta = std::variant<TextDelta, ReasoningDelta, ToolArgumentsDelta, RetryNotice>;

// Receives the deltas of a streamed step (and its retry notices) one at a
// time, in arrival order, on the executor of the task that drives the
// operation, and all of them before the operation yields. It cannot fail the
// operation.
using PlannerDeltaSink = std::function<void(const PlannerDelta&)>;

class Planner {
 public:
  virtual ~Planner() = default;

  // plan_json's plan, its usage dropped.
  boost::asio::awaitable<Result<std::optional<ToolPlan>>> plan(PlanRequest request,
                                                               Capabilities capabilities) const;

  // One request whose answer holds a native tool call or a JSON tool plan.
  virtual boost::asio::awaitable<Result<PlanOutcome>> plan_json(
      PlanRequest request, Capabilities capabilities) const = 0;

  // One request with the whole conversation and native tool definitions.
  virtual boost::asio::awaitable<Result<PlannerStep>> plan_step(
      StepRequest request, Capabilities capabilities) const = 0;

  // As plan_step, streamed: deltas go to `sink` as they arrive.
  virtual boost::asio::awaitable<Result<PlannerStep>> plan_step_streaming(
      StepRequest request, Capabilities capabilities, PlannerDeltaSink sink) const = 0;

  // The size of the request plan_step_streaming would send for `request`
  // and `capabilities`: `counter`'s count of its body as sent (the system
  // prompt, the tools offered and the conversation in the wire format's
  // JSON). For several requests (a fallback chain), the largest. This
  // default counts the body of a profile with default values.
  virtual std::uint64_t step_request_tokens(const StepRequest& request,
                                            const Capabilities& capabilities,
                                            const core::TokenCounter& counter) const;

  // step_request_tokens, with the body it measured when the planner can
  // send it as it stands (StepRequest::built). This default keeps none.
  virtual SizedStep size_step(const StepRequest& request, const Capabilities& capabilities,
                              const core::TokenCounter& counter) const;
};

// The planner's user message: the user message alone when there is no
// context or it is empty, else "User message:\n<message>\n\nRuntime context
// JSON:\n<context JSON>".
std::string user_prompt_text(const PlanRequest& request);

}  // namespace korvend::planner
