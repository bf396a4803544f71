/*
 * Supplies what planners share when they do not override it: a plan taken from plan_json's
 * outcome, step sizes counted with a default profile, and the user prompt with its optional
 * context.
 */
#include "core/src/planner/planner.hpp"

#include <fmt/format.h>

#include "core/src/llm/config.hpp"
#include "core/src/planner/llm_planner.hpp"

namespace korvend::planner {

namespace {

// Owns the awaitable it is given, so the planning operation lives in this coroutine's frame until
// it has finished.
boost::asio::awaitable<Result<std::optional<ToolPlan>>> plan_of(
    boost::asio::awaitable<Result<PlanOutcome>> planning) {
  Result<PlanOutcome> outcome = co_await std::move(planning);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::move(outcome->plan);
}

}  // namespace

boost::asio::awaitable<Result<std::optional<ToolPlan>>> Planner::plan(
    PlanRequest request, Capabilities capabilities) const {
  // Not a coroutine itself, so the planner is not needed once plan_json has
  // been called.
  return plan_of(plan_json(std::move(request), std::move(capabilities)));
}

std::uint64_t Planner::step_request_tokens(const StepRequest& request,
                                           const Capabilities& capabilities,
                                           const core::TokenCounter& counter) const {
  // The qualified name picks the free function, since the bare one would find this member.
  return planner::step_request_tokens(llm::LlmConfig{}, request, capabilities, counter);
}

SizedStep Planner::size_step(const StepRequest& request, const Capabilities& capabilities,
                             const core::TokenCounter& counter) const {
  // The count is a virtual call, so an override of step_request_tokens is used here too.
  return SizedStep{step_request_tokens(request, capabilities, counter), nullptr};
}

std::string user_prompt_text(const PlanRequest& request) {
  if (!request.context || records::chat_context_is_empty(*request.context)) {
    return request.user_message;
  }
  return fmt::format("User message:\n{}\n\nRuntime context JSON:\n{}", request.user_message,
                     records::chat_context_to_text(*request.context));
}

}  // namespace korvend::planner
