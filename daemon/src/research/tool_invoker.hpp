// The research experts' tool invoker in the daemon: each call goes through
// execute_tool_call with the source "research", so it meets the kill switch
// and is audited like every tool call (its session id is the research run
// id). Holds a copy of the daemon state; shared read-only by one run.
#pragma once

#include "core/src/research/experts.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

class ExecutorResearchToolInvoker final : public research::ResearchToolInvoker {
 public:
  explicit ExecutorResearchToolInvoker(AppState state) : state_(std::move(state)) {}

  // The call was allowed by the research tool filter, so it is handed over
  // with the decision allow.
  boost::asio::awaitable<Result<research::ResearchToolOutcome>> invoke_research_tool(
      research::ResearchToolCall call) const override;

 private:
  AppState state_;
};

}  // namespace korvend::daemon
