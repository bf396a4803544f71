#include "daemon/src/research/tool_invoker.hpp"

#include <string>
#include <utility>
#include <vector>

#include "daemon/src/sessions/calls/noted_call.hpp"
#include "daemon/src/sessions/runs/child_session.hpp"
#include "daemon/src/sessions/runs/turn_ports.hpp"
#include "daemon/src/tools/executor.hpp"

namespace korvend::daemon {

void MissingToolRecord::note(std::string missing) {
  std::lock_guard lock(mu_);
  if (!first_) first_ = std::move(missing);
}

std::optional<std::string> MissingToolRecord::first() const {
  std::lock_guard lock(mu_);
  return first_;
}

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
  // Noted before it leaves, so that a crash before its audit record is
  // written still has it audited as a call that may have run; a call whose
  // note cannot be stored is not made.
  if (noted_) noted_->handing_off(request.session_id, request.tool_call_id);
  RecordedToolCall called =
      co_await execute_noted_tool_call(state_, kSourceResearch, std::move(request));
  // A call whose record is missing keeps its note for the next start.
  if (called.missing_record) missing_->note(std::move(*called.missing_record));
  if (!called.outcome) co_return std::unexpected(std::move(called.outcome.error()));
  co_return research::ResearchToolOutcome{std::move(called.outcome->result),
                                          called.outcome->status};
}

}  // namespace korvend::daemon
