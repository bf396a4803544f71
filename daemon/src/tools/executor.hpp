// Running one tool call on the connector that owns it, and recording it.
//
// execute_tool_call is the only way the daemon executes a tool: it strips
// the catalog's renaming prefix, refuses the call while the kill switch is
// armed or when the policy decision it carries is deny, routes it (client
// host for calls of class frontend_local, the memory connector, the MCP
// server of an enabled plugin's connector), and keeps one tool audit record
// (journal line and audit chain row) for the run's next step (RunToolAudits);
// execute_recorded_tool_call writes it before it returns.
//
// Thread-safety: a coroutine on the daemon's runtime, called from the
// caller's task; any number of calls may run at once. It takes the
// kill-switch read lock, the memory lock and the client-host registry's
// locks each around its own step only, none while an MCP server answers and
// none while waiting for a host.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/error.hpp"
#include "core/src/records/capability_snapshot.hpp"
#include "core/src/records/wire_enums.hpp"
#include "core/src/tools/tool_call.hpp"

namespace korvend::daemon {

struct AppState;
class RunToolAudits;

// The ids of the built-in connectors.
inline constexpr char kClientHostConnector[] = "client_host";
inline constexpr char kMemoryConnector[] = "memory";

// The caller's label, recorded in the audit record.
inline constexpr char kSourceChat[] = "chat";
inline constexpr char kSourceSubagent[] = "subagent";
inline constexpr char kSourceConnectorInvoke[] = "connector_invoke";
inline constexpr char kSourceResearch[] = "research";

using tools::ToolCallRequest;
using tools::ToolCallResult;

// A tool name that carries the catalog's "{connector_id}__" prefix (and more)
// loses it, as the call and its audit record name the tool.
void strip_connector_prefix(std::string& tool_name, const std::string& connector_id);

// "ok", "error", "denied", "requires_client_host".
std::string_view tool_result_status_str(records::ToolResultStatus status);

// The result, or an error message (only where a plugin server cannot be used
// or its call fails; every refusal is a result). Never throws. The call of a
// run: its audit record is kept in the run's queue (`run_audits`, never
// null) for the run's next step, which stores it or ends the run.
boost::asio::awaitable<Result<ToolCallResult>> execute_tool_call(const AppState& state,
                                                                 std::string source,
                                                                 ToolCallRequest request,
                                                                 RunToolAudits* run_audits);

// A call made outside a run, and whether its audit record was stored.
struct RecordedToolCall {
  Result<ToolCallResult> outcome;
  // None when the record's journal line and chain row were written; else
  // missing_record() of chat::kToolAuditRecord with the first failure. The call
  // ran all the same and cannot be undone: the caller says so.
  std::optional<std::string> missing_record;
};

// As execute_tool_call, the audit record written before it returns.
boost::asio::awaitable<RecordedToolCall> execute_recorded_tool_call(const AppState& state,
                                                                    std::string source,
                                                                    ToolCallRequest request);

}  // namespace korvend::daemon
