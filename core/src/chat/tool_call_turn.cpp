/*
 * Runs one turn in which the planner picks a single tool call, the policy checks it and the
 * invoker executes it, collecting events along the way. A refused call or a tool error is fed back
 * to the planner as text in the next attempt, as long as attempts and budget last. Failures of the
 * planner or the invocation itself end the turn with an error result and drop the collected
 * events. Other endings return the events, closed by a completed status.
 */
#include "core/src/chat/tool_call_turn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/src/json_writer.hpp"
#include "core/src/chat/agentic_loop.hpp"
#include "core/src/chat/capability_ranking.hpp"
#include "core/src/chat/planner_repair.hpp"

namespace korvend::chat {

namespace asio = boost::asio;
using records::Capability;
using records::PermissionDecision;

namespace {

constexpr char kToolRepairInstruction[] =
    "The previous tool call executed but returned an error. Select a currently provided allowed "
    "capability and adjust args as a JSON object. Do not retry the same failing args.";

// The request of a retry after a call returned an error: the input
// request's message with the error and an instruction appended.
planner::PlanRequest tool_repair_prompt(const planner::PlanRequest& request,
                                        const std::string& error) {
  nlohmann::json feedback = {{"error", error}, {"instruction", kToolRepairInstruction}};
  // Works on a copy, so the session and other fields carry over and only the user message changes.
  planner::PlanRequest repaired = request;
  repaired.user_message = fmt::format("{}\n\nTool repair feedback JSON:\n{}", request.user_message,
                                      json::compact(feedback));
  return repaired;
}

// Why the planned call cannot run without a person, or none when the
// policy allows it outright.
std::optional<std::string> refusal_of(const SessionToolPolicy& policy, const Capability* capability,
                                      const planner::ToolPlan& call) {
  // Must come before the policy check, which dereferences the capability.
  if (capability == nullptr) {
    return "planned tool is not available or not allowed: " + call.tool_name;
  }
  if (!call.args.is_object()) return "planned tool args must be an object for " + call.tool_name;
  switch (policy_decision_with_overrides(policy, *capability, call.args)) {
    case PermissionDecision::kAllow:
      return std::nullopt;
    case PermissionDecision::kConfirm:
      return "planned tool is not allowed to auto execute without confirmation: " + call.tool_name;
    case PermissionDecision::kDeny:
      break;
  }
  return "planned tool is not allowed by policy: " + call.tool_name;
}

// State of a single turn. The input request is kept unchanged beside the working copy that carries
// feedback, and it must stay declared first because the working copy is initialised from it. The
// policy, invoker and planner are held by reference and must outlive the turn. The clock starts at
// construction, so the time budget covers all attempts together. run() moves the events out, so an
// object serves one run.
class ToolCallTurn {
 public:
  ToolCallTurn(planner::PlanRequest request, const SessionToolPolicy& policy,
               const ChatToolInvoker& invoker, const planner::Planner& planner)
      : request_(std::move(request)),
        working_(request_),
        policy_(policy),
        invoker_(invoker),
        planner_(planner),
        start_(std::chrono::steady_clock::now()) {}

  asio::awaitable<Result<std::vector<ChatEvent>>> run() {
    events_.push_back(new_text_event(kToolCallTurnStartText));
    // A configured limit of 0 still gives one attempt. With a limit of 2, a refusal in attempt 1
    // leads to a repair and a refusal in attempt 2 ends the loop.
    std::uint64_t limit = std::max<std::uint64_t>(policy_.budget.max_planner_attempts, 1);
    for (std::uint64_t attempt = 1; attempt <= limit; ++attempt) {
      bool retry_left = attempt < limit;
      if (std::optional<std::string> halt = budget_halt()) {
        last_error_ = std::move(*halt);
        events_.push_back(new_plain_trace_event(
            fmt::format("budget halt before attempt {}: {}", attempt, last_error_)));
        break;
      }

      // Ranks by the working message, so after a failure the feedback text takes part in the
      // ranking too.
      std::vector<Capability> ranked =
          co_await rank_capabilities_off_serving_path(working_.user_message, policy_.capabilities);
      Result<planner::PlanOutcome> planned =
          co_await planner_.plan_json(working_, std::move(ranked));
      if (!planned) co_return std::unexpected(std::move(planned.error()));
      if (planned->usage && records::token_usage_has_any(*planned->usage)) {
        events_.push_back(planner_usage_trace_event(attempt, *planned->usage));
        // Must happen before the budget check below, so that the tokens this attempt just spent
        // can halt the turn before its tool runs.
        account_planner_usage(usage_, *planned->usage, policy_.price_per_output_token);
      }

      BudgetStatus after = budget_now();
      if (auto* halt = std::get_if<budget_status::Halt>(&after)) {
        last_error_ = halt->text;
        events_.push_back(new_plain_trace_event(
            fmt::format("budget halt after attempt {}: {}", attempt, last_error_)));
        break;
      }
      if (auto* warn = std::get_if<budget_status::Warn>(&after)) {
        events_.push_back(new_plain_trace_event("budget warn: " + warn->text));
      }

      // An answer without a plan is final: it is not retried, even with attempts left.
      if (!planned->plan) {
        last_error_ = kNoToolSelected;
        break;
      }
      // Refers into `planned`, which lives until the end of the iteration and so outlasts the
      // awaited invocation below.
      const planner::ToolPlan& call = *planned->plan;
      // Looks in the policy's full list, not the ranked one, which has been moved into the planner
      // call.
      const Capability* capability = find_capability_for_call(policy_.capabilities, call);
      if (std::optional<std::string> refused = refusal_of(policy_, capability, call)) {
        last_error_ = std::move(*refused);
        if (!retry_left) break;
        events_.push_back(new_plain_trace_event("planner repair retry 1: " + last_error_));
        // Each repair starts from the input request, so feedback never piles
        // up.
        working_ = planner_repair_prompt(request_, last_error_);
        continue;
      }

      // Only calls the policy allows outright get this far, so the decision passed on is a
      // constant. The options are default ones without hook runners, so no hook is consulted.
      Result<InvocationOutcome> outcome = co_await invoke_with_hooks(
          invoker_, no_hooks_, PermissionDecision::kAllow, *capability, call, request_.session_id);
      if (!outcome) co_return std::unexpected(std::move(outcome.error()));
      for (ChatEvent& event : outcome->events) events_.push_back(std::move(event));
      // A tool error in the last attempt is not turned into an error event here: the invocation's
      // own events report it and the turn completes normally.
      if (outcome->status == records::ToolResultStatus::kError && retry_left) {
        last_error_ = "planned tool returned error: " + outcome->preview;
        events_.push_back(new_plain_trace_event("tool repair retry 1: " + last_error_));
        working_ = tool_repair_prompt(request_, last_error_);
        continue;
      }
      events_.push_back(new_status_event(DoneStatus::kCompleted));
      co_return std::move(events_);
    }
    // Reached by leaving the loop early: a budget halt, no tool selected, or a refusal with no
    // attempt left. Each of these sets the error text first.
    events_.push_back(new_error_event(last_error_));
    events_.push_back(new_status_event(DoneStatus::kCompleted));
    co_return std::move(events_);
  }

 private:
  BudgetStatus budget_now() { return check_run_budget_since(policy_.budget, usage_, start_); }

  // The halt text when the budget halts the turn; a warning is not looked
  // at before a planner call.
  std::optional<std::string> budget_halt() {
    BudgetStatus status = budget_now();
    // Moving the text out is fine because the status is a local copy.
    if (auto* halt = std::get_if<budget_status::Halt>(&status)) return std::move(halt->text);
    return std::nullopt;
  }

  const planner::PlanRequest request_;
  planner::PlanRequest working_;
  const SessionToolPolicy& policy_;
  const ChatToolInvoker& invoker_;
  const planner::Planner& planner_;
  const AgenticRunOptions no_hooks_;
  std::chrono::steady_clock::time_point start_;
  std::vector<ChatEvent> events_;
  std::string last_error_ = kNoToolSelected;
  RunUsage usage_;
};

}  // namespace

asio::awaitable<Result<std::vector<ChatEvent>>> run_tool_call_turn(
    planner::PlanRequest request, const SessionToolPolicy& policy, const ChatToolInvoker& invoker,
    const planner::Planner& planner) {
  // The turn lives in this coroutine's frame, which stays alive while run() is awaited.
  ToolCallTurn turn(std::move(request), policy, invoker, planner);
  co_return co_await turn.run();
}

bool is_no_tool_selected(std::string_view text) {
  // Searches for the phrases anywhere in the text, so a message that wraps one of them in other
  // words still matches.
  return text.find(kNoToolSelected) != std::string_view::npos ||
         text.find("no allowed capability matched the request") != std::string_view::npos;
}

}  // namespace korvend::chat
