// FallbackPlanner: an ordered chain of provider planners tried one after
// another; the first member that succeeds answers.
//
// Every operation walks the members afresh from the first, strictly one at
// a time. A failing member is logged as a WARN record "planner fallback
// entry failed" (fields `entry`, `error`) and the next one is tried; when
// all fail the error is "all planner fallback entries failed", caused by the
// last member's error. A streamed step passes the same sink to every member,
// so deltas of a member that failed stay delivered and the next member's
// follow them.
//
// Immutable once built; shared by all session runs without locking.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/llm/client.hpp"
#include "core/src/planner/planner.hpp"

namespace korvend::planner {

struct FallbackMember {
  std::string name;
  llm::LlmClient client;
};

class FallbackPlanner final : public Planner {
 public:
  // "fallback planner chain must not be empty" for no members.
  static Result<FallbackPlanner> create(std::vector<FallbackMember> members);

  const std::vector<FallbackMember>& members() const { return members_; }

  boost::asio::awaitable<Result<PlanOutcome>> plan_json(PlanRequest request,
                                                        Capabilities capabilities) const override;
  boost::asio::awaitable<Result<PlannerStep>> plan_step(StepRequest request,
                                                        Capabilities capabilities) const override;
  boost::asio::awaitable<Result<PlannerStep>> plan_step_streaming(
      StepRequest request, Capabilities capabilities, PlannerDeltaSink sink) const override;
  // The largest of the members' requests: any of them may be sent.
  std::uint64_t step_request_tokens(const StepRequest& request, const Capabilities& capabilities,
                                    const core::TokenCounter& counter) const override;

 private:
  explicit FallbackPlanner(std::vector<FallbackMember> members) : members_(std::move(members)) {}

  std::vector<FallbackMember> members_;
};

}  // namespace korvend::planner
