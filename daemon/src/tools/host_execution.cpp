#include "daemon/src/tools/host_execution.hpp"

#include <expected>
#include <utility>

#include "daemon/src/hosts/service.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

namespace {

using records::ToolResultStatus;
using tools::ToolCallRequest;
using tools::ToolCallResult;

ToolCallResult host_failure(const char* error, const std::string& host_id,
                            const std::string& tool_name) {
  return {{{"ok", false}, {"error", error}, {"host_id", host_id}, {"tool_name", tool_name}},
          ToolResultStatus::kError};
}

}  // namespace

boost::asio::awaitable<ToolCallResult> execute_on_client_host(const AppState& state,
                                                              const ToolCallRequest& request) {
  HostToolCallLease lease;
  lease.tool_call_id = request.tool_call_id;
  lease.session_id = request.session_id;
  lease.connector_id = request.connector_id;
  lease.tool_name = request.tool_name;
  lease.args = request.args;
  lease.decision = request.decision;
  lease.execution_policy = request.execution_policy;
  std::optional<HostCall> call = co_await state.hosts->enqueue(std::move(lease));
  if (!call) {
    co_return ToolCallResult{
        {{"ok", false},
         {"error", "requires_client_host"},
         {"tool_name", request.tool_name},
         {"message", "This capability must be executed by a connected client host."}},
        ToolResultStatus::kRequiresClientHost};
  }
  std::expected<ToolCallResult, HostCallFailure> outcome =
      co_await state.hosts->await_result(*call);
  if (outcome) co_return std::move(*outcome);
  const char* error = outcome.error() == HostCallFailure::kTimeout
                          ? "client_host_timeout"
                          : "client_host_result_channel_closed";
  co_return host_failure(error, call->host_id(), request.tool_name);
}

}  // namespace korvend::daemon
