/*
 * Exposes the connectors and their tools: listing them, showing the capabilities of one, invoking
 * a tool, and writing out the manifest of the whole catalog. The handlers leave the work to the
 * connector and catalog functions and turn their outcomes into statuses and JSON. An invocation
 * has two layers of outcome: whether the call could be made at all, and what status the tool's
 * result carries. Only the second goes through http_status_of.
 */
#include "daemon/src/routes/connectors.hpp"

#include <string>
#include <utility>

#include "base/src/async/runtime.hpp"
#include "daemon/src/audit/missing_record.hpp"
#include "daemon/src/sessions/calls/noted_call.hpp"
#include "daemon/src/tools/catalog.hpp"
#include "daemon/src/tools/connectors.hpp"

namespace korvend::daemon {

namespace {

// Shared by the capabilities and invoke routes, so an unknown connector looks the same on both.
http::Response connector_not_found(const std::string& connector_id) {
  return json_response_with_status(
      404, {{"ok", false}, {"error", "connector_not_found"}, {"connector_id", connector_id}});
}

// Translates the result of a tool that was reached: a tool's own error counts as a bad gateway
// (502), a denied call as 403, and a call that needs the client's host as 409.
int http_status_of(records::ToolResultStatus status) {
  switch (status) {
    case records::ToolResultStatus::kOk:
      return 200;
    case records::ToolResultStatus::kError:
      return 502;
    case records::ToolResultStatus::kDenied:
      return 403;
    case records::ToolResultStatus::kRequiresClientHost:
      return 409;
  }
  // Reached only by a value outside the listed enumerators, which is treated like a tool error.
  return 502;
}

}  // namespace

boost::asio::awaitable<http::Response> list_connectors_route(const AppState& state, http::Request&,
                                                             const http::Captures&) {
  std::vector<ConnectorStatus> connectors = co_await list_connectors(state);
  nlohmann::json rows = nlohmann::json::array();
  for (const ConnectorStatus& row : connectors) {
    rows.push_back(connector_status_to_value(row));
  }
  co_return json_ok({{"connectors", std::move(rows)}});
}

boost::asio::awaitable<http::Response> connector_capabilities_route(
    const AppState& state, http::Request&, const http::Captures& captures) {
  const std::string& id = captures.at("id");
  auto capabilities = co_await connector_capabilities(state, id);
  if (!capabilities) {
    // An unknown id is the caller's mistake and gets 404; any other failure to list the
    // capabilities is blamed on the connector and gets 502.
    if (capabilities.error().kind == ConnectorError::Kind::kNotFound) {
      co_return connector_not_found(id);
    }
    co_return json_response_with_status(
        502, {{"ok", false}, {"connector_id", id}, {"error", capabilities.error().message}});
  }
  co_return json_ok({{"ok", true},
                     {"connector_id", id},
                     {"count", capabilities->size()},
                     {"capabilities", records::capabilities_to_value(*capabilities)}});
}

boost::asio::awaitable<http::Response> invoke_connector_tool_route(const AppState& state,
                                                                   http::Request& request,
                                                                   const http::Captures& captures) {
  http::Extracted<InvokeConnectorToolBody> body =
      http::typed_body<InvokeConnectorToolBody>(request);
  if (!body) co_return std::move(body.error());
  std::string id = captures.at("id");
  std::string tool_name = captures.at("tool_name");
  // execute_noted_tool_call is handed in as the executor, so invoke_connector_tool does not choose
  // how the call is run.
  ConnectorInvocation invoked = co_await invoke_connector_tool(
      state, id, tool_name, std::move(*body), execute_noted_tool_call);
  using Kind = ConnectorInvocation::Kind;
  // The first three kinds end the request here, with no tool result to show. The last two go on to
  // the shared end, where a missing audit record can still be added to the answer.
  switch (invoked.kind) {
    case Kind::kConnectorNotFound:
      co_return connector_not_found(id);
    case Kind::kCapabilityNotFound:
      co_return json_response_with_status(
          404, {{"ok", false}, {"error", "capability_not_found"}, {"tool_name", tool_name}});
    case Kind::kListingFailed:
      co_return json_response_with_status(502, {{"ok", false}, {"error", invoked.error}});
    case Kind::kExecutorFailed:
    case Kind::kResult:
      break;
  }
  nlohmann::json answer;
  // This value stands for kExecutorFailed; a real result replaces it below.
  int status = 502;
  if (invoked.kind == Kind::kExecutorFailed) {
    answer = {{"ok", false}, {"error", invoked.error}};
  } else {
    status = http_status_of(invoked.result.status);
    // "ok" follows the tool's status, not the fact that a result exists: a denied call answers 403
    // with "ok" false and still carries its "result".
    answer = {{"ok", invoked.result.status == records::ToolResultStatus::kOk},
              {"result", std::move(invoked.result.result)}};
  }
  // The call ran: its answer stands, and says that its record is missing.
  if (invoked.missing_record) answer[kMissingRecordKey] = std::move(*invoked.missing_record);
  co_return json_response_with_status(status, answer);
}

boost::asio::awaitable<http::Response> get_agent_manifest(const AppState& state, http::Request&,
                                                          const http::Captures&) {
  CapabilityCatalog catalog = co_await list_capabilities(state);
  // A catalog of many host tools takes a while to write out: not on the
  // worker that serves other requests.
  auto answer = [&catalog] { return json_ok(agent_manifest_value(catalog)); };
  // The job refers to the catalog in this coroutine's frame, so it has to be awaited here; started
  // and left behind, it could outlive what it reads.
  co_return co_await run_blocking(answer);
}

}  // namespace korvend::daemon
