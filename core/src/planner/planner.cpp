#include "core/src/planner/planner.hpp"

#include <fmt/format.h>

namespace korvend::planner {

boost::asio::awaitable<Result<std::optional<ToolPlan>>> Planner::plan(
    PlanRequest request, Capabilities capabilities) const {
  Result<PlanOutcome> outcome = co_await plan_json(std::move(request), std::move(capabilities));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::move(outcome->plan);
}

std::string user_prompt_text(const PlanRequest& request) {
  if (!request.context || records::chat_context_is_empty(*request.context)) {
    return request.user_message;
  }
  return fmt::format("User message:\n{}\n\nRuntime context JSON:\n{}", request.user_message,
                     records::chat_context_to_text(*request.context));
}

}  // namespace korvend::planner
