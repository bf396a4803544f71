#include "daemon/src/tools/executor.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "base/src/crash_point.hpp"
#include "core/src/memory/ranking.hpp"
#include "core/src/memory/records.hpp"
#include "core/src/tools/plugin_connectors.hpp"
#include "daemon/src/audit/missing_record.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/memory/search.hpp"
#include "daemon/src/tools/catalog.hpp"
#include "daemon/src/tools/host_execution.hpp"
#include "daemon/src/tools/kill_switch_control.hpp"
#include "daemon/src/tools/tool_audit.hpp"

namespace korvend::daemon {

namespace {

using records::ToolResultStatus;

constexpr char kMemorySearchTool[] = "memory_search";

// How a path of the executor is audited.
struct Audited {
  Result<ToolCallResult> outcome;
  const char* decision = "allow";
  std::optional<std::string> deny_reason{};
};

ToolCallResult failed(nlohmann::json result) {
  return {std::move(result), ToolResultStatus::kError};
}

// A connector's answer is audited as allowed when it is ok, else as denied.
Audited answered(ToolCallResult result) {
  const char* decision = result.status == ToolResultStatus::kOk ? "allow" : "deny";
  return Audited{std::move(result), decision};
}

// The memory connector's only tool: a search with the arguments read as a
// memory search query (object or array form).
boost::asio::awaitable<ToolCallResult> run_memory_tool(const AppState& state,
                                                       const ToolCallRequest& request) {
  if (request.tool_name != kMemorySearchTool) {
    co_return failed(
        {{"ok", false}, {"error", "memory_tool_not_found"}, {"tool_name", request.tool_name}});
  }
  json::ReadResult<memory::MemorySearchQuery> query =
      json::from_value<memory::MemorySearchQuery>(request.args);
  if (!query) co_return failed({{"ok", false}, {"error", query.error().text()}});
  std::vector<memory::MemoryHit> hits = co_await search_memory(state, std::move(*query));
  co_return ToolCallResult{{{"ok", true}, {"hits", memory::memory_hits_to_json(hits)}},
                           ToolResultStatus::kOk};
}

// A tool of a plugin's MCP server: a fresh client makes the server usable
// and sends "tools/call"; the server's progress notifications reach the
// session as ephemeral traces, the last one before the call's outcome is
// returned (and so before its result is published). The answer's `result`
// is the result, an error status when the server marked it `isError`. A
// server that cannot be used, arguments that are not an object or a failed
// exchange are the error outcome, audited as allowed.
boost::asio::awaitable<Audited> run_mcp_tool(const AppState& state,
                                             const tools::PluginConnector& connector,
                                             const ToolCallRequest& request) {
  mcp::McpClient client = tools::mcp_client_for_connector(connector);
  McpProgressForward progress = forward_mcp_progress(state, request.session_id, request.tool_name);
  Result<mcp::McpToolCallResult> called =
      co_await mcp::mcp_call_tool(client, request.tool_name, request.args, progress);
  // A cut-short run's call returns here cancelled: awaiting anything more
  // would throw and lose its outcome and audit record, so its progress is
  // dropped instead of flushed.
  boost::asio::cancellation_state cancel = co_await boost::asio::this_coro::cancellation_state;
  if (cancel.cancelled() == boost::asio::cancellation_type::none) {
    co_await progress.finish();
  } else {
    progress.abandon();
  }
  if (!called) co_return Audited{std::unexpected(std::move(called.error()))};
  co_return answered({std::move(called->result),
                      called->is_error ? ToolResultStatus::kError : ToolResultStatus::kOk});
}

// Everything after the prefix strip, without the audit record.
boost::asio::awaitable<Audited> run_call(const AppState& state, const ToolCallRequest& request) {
  KillSwitchState kill_switch = co_await read_kill_switch(state);
  if (kill_switch.armed) {
    nlohmann::json reason = kill_switch.reason ? nlohmann::json(*kill_switch.reason) : nullptr;
    co_return Audited{failed({{"ok", false},
                              {"error", "kill_switch_engaged"},
                              {"reason", std::move(reason)},
                              {"connector_id", request.connector_id},
                              {"tool_name", request.tool_name}}),
                      "deny_kill_switch", "kill_switch_engaged"};
  }
  // A call the policy denied never runs, whoever hands it over.
  if (request.decision == records::PermissionDecision::kDeny) {
    co_return Audited{ToolCallResult{{{"ok", false},
                                      {"error", "policy_denied"},
                                      {"connector_id", request.connector_id},
                                      {"tool_name", request.tool_name}},
                                     ToolResultStatus::kDenied},
                      "deny", "policy_denied"};
  }
  if (request.execution_class == records::ToolOwnershipClass::kFrontendLocal) {
    ToolCallResult result = co_await execute_on_client_host(state, request);
    co_return Audited{std::move(result)};
  }
  if (request.connector_id == kMemoryConnector) {
    co_return answered(co_await run_memory_tool(state, request));
  }
  std::optional<tools::PluginConnector> connector =
      co_await find_connector(state.config->plugins_dir, request.connector_id);
  if (connector) co_return co_await run_mcp_tool(state, *connector, request);
  co_return Audited{failed({{"ok", false},
                            {"error", "connector_not_found"},
                            {"connector_id", request.connector_id}}),
                    "deny", "connector_not_found"};
}

}  // namespace

void strip_connector_prefix(std::string& tool_name, const std::string& connector_id) {
  if (tool_name.size() > connector_id.size() + 2 && tool_name.starts_with(connector_id) &&
      tool_name.compare(connector_id.size(), 2, "__") == 0) {
    tool_name.erase(0, connector_id.size() + 2);
  }
}

std::string_view tool_result_status_str(records::ToolResultStatus status) {
  return json::enum_name(status);
}

namespace {

// The call's outcome and its audit record, not written yet.
struct Executed {
  Result<ToolCallResult> outcome;
  records::ToolAuditRecord record;
};

boost::asio::awaitable<Executed> execute_unrecorded(const AppState& state, std::string_view source,
                                                    ToolCallRequest request) {
  strip_connector_prefix(request.tool_name, request.connector_id);
  Audited audited = co_await run_call(state, request);
  records::ToolAuditRecord record = build_tool_audit_record(
      request, source, audited.decision, std::move(audited.deny_reason), audited.outcome);
  co_return Executed{std::move(audited.outcome), std::move(record)};
}

}  // namespace

boost::asio::awaitable<Result<ToolCallResult>> execute_tool_call(const AppState& state,
                                                                 std::string source,
                                                                 ToolCallRequest request,
                                                                 RunToolAudits* run_audits) {
  Executed executed = co_await execute_unrecorded(state, source, std::move(request));
  run_audits->add(std::move(executed.record));
  co_return std::move(executed.outcome);
}

boost::asio::awaitable<RecordedToolCall> execute_recorded_tool_call(const AppState& state,
                                                                    std::string source,
                                                                    ToolCallRequest request) {
  Executed executed = co_await execute_unrecorded(state, source, std::move(request));
  // The call ran, its record not written yet.
  crash_point("recorded_call.ran");
  Status written = co_await write_tool_audit_record(state, std::move(executed.record));
  RecordedToolCall recorded{std::move(executed.outcome), std::nullopt};
  if (!written) recorded.missing_record = missing_record(chat::kToolAuditRecord, written.error());
  co_return recorded;
}

}  // namespace korvend::daemon
