/*
 * Runs a planning operation against an ordered list of clients until one succeeds. Each
 * asynchronous operation packs its arguments into a lambda that calls the free function of the
 * same name for one client, and hands it with a copy of the members to first_success. Nothing is
 * remembered between calls, so a member that failed is tried again by the next operation.
 */
#include "core/src/planner/fallback_planner.hpp"

#include <algorithm>

#include "base/src/log.hpp"
#include "core/src/planner/llm_planner.hpp"
#include "core/src/planner/log_target.hpp"

namespace korvend::planner {

namespace asio = boost::asio;

namespace {

constexpr char kAllFailed[] = "all planner fallback entries failed";

void report_failure(const FallbackMember& member, const Error& error) {
  log::warn(kLogTarget, "planner fallback entry failed",
            {{"entry", member.name}, {"error", error.message()}});
}

// Tries `attempt` on each member in turn; the first success is the answer.
template <class T, class Attempt>
asio::awaitable<Result<T>> first_success(std::vector<FallbackMember> members, Attempt attempt) {
  // Replaced by the first failure, so it would surface only for an empty list, which create
  // refuses.
  Error last("planner fallback chain is empty");
  for (const FallbackMember& member : members) {
    // The members and the lambda are by-value parameters and live in this coroutine's frame, so
    // references to them hold while the attempt is suspended.
    Result<T> result = co_await attempt(member.client);
    if (result) co_return result;
    // Logged before the move below, which takes the error's content away.
    report_failure(member, result.error());
    last = std::move(result.error());
  }
  co_return fail(Error(kAllFailed, std::move(last)));
}

}  // namespace

Result<FallbackPlanner> FallbackPlanner::create(std::vector<FallbackMember> members) {
  // The constructor is private, so this check keeps every chain built here non-empty.
  if (members.empty()) return fail("fallback planner chain must not be empty");
  return FallbackPlanner(std::move(members));
}

// The operations copy the members and their arguments into the coroutine,
// so it does not depend on the planner object staying alive.

asio::awaitable<Result<PlanOutcome>> FallbackPlanner::plan_json(PlanRequest request,
                                                                Capabilities capabilities) const {
  auto attempt = [request = std::move(request),
                  capabilities = std::move(capabilities)](const llm::LlmClient& client) {
    // Qualified because the plain name would find this class's own member. The arguments are not
    // moved on, since the next member may need them.
    return planner::plan_json(client, request, capabilities);
  };
  return first_success<PlanOutcome>(members_, std::move(attempt));
}

asio::awaitable<Result<PlannerStep>> FallbackPlanner::plan_step(StepRequest request,
                                                                Capabilities capabilities) const {
  auto attempt = [request = std::move(request),
                  capabilities = std::move(capabilities)](const llm::LlmClient& client) {
    return planner::plan_step(client, request, capabilities);
  };
  return first_success<PlannerStep>(members_, std::move(attempt));
}

asio::awaitable<Result<PlannerStep>> FallbackPlanner::plan_step_streaming(
    StepRequest request, Capabilities capabilities, PlannerDeltaSink sink) const {
  auto attempt = [request = std::move(request), capabilities = std::move(capabilities),
                  sink = std::move(sink)](const llm::LlmClient& client) {
    return planner::plan_step_streaming(client, request, capabilities, sink);
  };
  return first_success<PlannerStep>(members_, std::move(attempt));
}

std::uint64_t FallbackPlanner::step_request_tokens(const StepRequest& request,
                                                   const Capabilities& capabilities,
                                                   const core::TokenCounter& counter) const {
  std::uint64_t largest = 0;
  for (const FallbackMember& member : members_) {
    // Requests of 900 and 1200 tokens give 1200, which covers whichever member ends up being
    // asked.
    largest = std::max(largest, planner::step_request_tokens(member.client.config, request,
                                                             capabilities, counter));
  }
  return largest;
}

}  // namespace korvend::planner
