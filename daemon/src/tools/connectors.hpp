// The connectors the daemon offers to clients: their list with a state
// each, the capabilities of one connector, a direct tool invocation and the
// agent manifest (the whole catalog).
//
// The built-in connectors are `client_host` (tools run by a registered
// client host) and `memory` (the local memory search); every MCP server of
// an enabled plugin is one more connector, whose tools are listed from its
// server each time they are needed.
//
// Thread-safety: coroutines on the daemon's runtime, callable from any
// thread. No lock of the client-host registry is held while a plugin
// connector is contacted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/src/json_record.hpp"
#include "core/src/records/capability.hpp"
#include "daemon/src/tools/catalog.hpp"
#include "daemon/src/tools/executor.hpp"

namespace korvend::daemon {

struct AppState;

// One row of the connector list.
struct ConnectorStatus {
  std::string id;
  std::string name;
  std::string status;  // "ok" or "degraded"
  std::string message;
};
nlohmann::json connector_status_to_value(const ConnectorStatus& row);

// The rows of the plugin connectors, in plugin order, each listing its
// server's tools.
using PluginConnectorLister =
    std::function<boost::asio::awaitable<std::vector<ConnectorStatus>>(const AppState&)>;
// One row per plugin connector, named "{plugin name} / {server id}": "ok"
// with "{n} MCP tools available", or "degraded" with the listing's error.
// The servers are asked one after another.
boost::asio::awaitable<std::vector<ConnectorStatus>> plugin_connector_statuses(
    const AppState& state);

// client_host ("ok" when a host is registered, else "degraded"), memory,
// then the plugin connectors' rows. The host registry is only read for the
// first row and released before the plugin connectors are listed, so host
// registration and host calls never wait for a slow server.
boost::asio::awaitable<std::vector<ConnectorStatus>> list_connectors(
    const AppState& state, const PluginConnectorLister& plugins = plugin_connector_statuses);

// Why a connector has no capabilities to show or run.
struct ConnectorError {
  enum class Kind { kNotFound, kListingFailed };
  Kind kind = Kind::kNotFound;
  std::string message;  // the listing's error
};

// client_host: the catalog's capabilities of that connector (the built-in
// context fetch and every registered host's tools); memory: the memory
// search alone; a plugin connector: the tools its server lists now
// (kListingFailed with the listing's error when it cannot).
boost::asio::awaitable<std::expected<std::vector<records::Capability>, ConnectorError>>
connector_capabilities(const AppState& state, const std::string& connector_id);

// The body of a direct invocation. Unknown keys are skipped.
struct InvokeConnectorToolBody {
  std::optional<std::string> session_id;  // a new UUID when absent or null
  nlohmann::json args;                    // null when absent
};
constexpr auto json_record(json::Tag<InvokeConnectorToolBody>) {
  using B = InvokeConnectorToolBody;
  return json::record<B>("InvokeConnectorToolBody", json::defaulted("session_id", &B::session_id),
                         json::defaulted("args", &B::args));
}

struct ConnectorInvocation {
  enum class Kind {
    kConnectorNotFound,
    kListingFailed,       // `error`: the listing's error
    kCapabilityNotFound,  // the connector offers no tool of that name here
    kExecutorFailed,      // `error`: the executor's error
    kResult,              // `result`
  };
  Kind kind = Kind::kResult;
  std::string error{};
  ToolCallResult result{};
  // kExecutorFailed and kResult: the call ran, but its audit record could
  // not be stored (RecordedToolCall::missing_record).
  std::optional<std::string> missing_record{};
};

// How a direct invocation's call is run and recorded: the route hands in
// execute_noted_tool_call (sessions/calls/noted_call.hpp), which notes the
// call in the store before it leaves.
using RecordedCallRunner = boost::asio::awaitable<RecordedToolCall> (*)(const AppState&,
                                                                        std::string,
                                                                        ToolCallRequest);

// Runs one tool of a connector for a client through `run`, audited with the
// source "connector_invoke". Only built-in tools can be invoked on the built-in
// connectors (workspace_fetchContextRef on client_host, memory_search on
// memory), not the tools registered hosts add; a plugin connector's tools
// are looked up in its server's listing first. The call carries the policy
// decision of the capability with the settings' hard-deny prefixes and no
// rules: a denied call is refused by the executor, a confirmed one runs
// (naming the tool is the operator's approval).
boost::asio::awaitable<ConnectorInvocation> invoke_connector_tool(const AppState& state,
                                                                  std::string connector_id,
                                                                  std::string tool_name,
                                                                  InvokeConnectorToolBody body,
                                                                  RecordedCallRunner run);

// {"capabilities","connector_error" (text or null),"count","ok":true,
// "source":"connectors","version":"korvend_agent_manifest.v1"}
nlohmann::json agent_manifest_value(const CapabilityCatalog& catalog);

}  // namespace korvend::daemon
