#include "daemon/src/research/tool_invoker.hpp"

#include "daemon/src/tools/executor.hpp"

namespace korvend::daemon {

boost::asio::awaitable<Result<research::ResearchToolOutcome>>
ExecutorResearchToolInvoker::invoke_research_tool(research::ResearchToolCall call) const {
  ToolCallRequest request;
  request.connector_id = std::move(call.connector_id);
  request.tool_name = std::move(call.tool_name);
  request.tool_call_id = std::move(call.tool_call_id);
  request.session_id = std::move(call.session_id);
  request.args = std::move(call.args);
  request.decision = records::PermissionDecision::kAllow;
  request.execution_class = call.execution_class;
  request.execution_policy = call.execution_policy;
  Result<ToolCallResult> result =
      co_await execute_tool_call(state_, kSourceResearch, std::move(request));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return research::ResearchToolOutcome{std::move(result->result), result->status};
}

}  // namespace korvend::daemon
