/*
 * Reports the state of the connectors, lists their capabilities, and runs a single tool of one
 * connector outside a planner's run. The two built-in connectors are answered from fixed
 * descriptors, while any other id is looked up in the plugin store and its server asked anew, so
 * nothing is remembered between calls. An invocation resolves the tool first, then takes the
 * policy decision, and leaves execution and recording to the runner its caller passes in.
 */
#include "daemon/src/tools/connectors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/src/ids.hpp"
#include "core/src/tools/builtin_capabilities.hpp"
#include "core/src/tools/tool_policy.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/hosts/service.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

namespace {

using records::Capability;

// The capabilities that can be invoked directly on a connector: the
// built-in one of a built-in connector, or the tools a plugin connector's
// server lists now.
boost::asio::awaitable<std::expected<std::vector<Capability>, ConnectorError>>
invocable_capabilities(const AppState& state, const std::string& connector_id) {
  // Built-in ids are compared first, so a plugin connector with the same id would not be reached.
  // The tools that client hosts register are not offered here, only the context fetch.
  if (connector_id == kClientHostConnector) {
    co_return std::vector<Capability>{tools::fetch_context_ref_capability()};
  }
  if (connector_id == kMemoryConnector) {
    co_return std::vector<Capability>{tools::memory_search_capability()};
  }
  std::optional<tools::PluginConnector> connector =
      co_await find_connector(state.config->plugins_dir, connector_id);
  // An unreadable plugin store ends here too, because it yields an empty connector list.
  if (!connector) co_return std::unexpected(ConnectorError{ConnectorError::Kind::kNotFound, ""});
  Result<std::vector<Capability>> listed = co_await tools::list_mcp_tool_capabilities(
      state.config->settings.mcp_tool_overrides, std::move(*connector));
  if (!listed) {
    co_return std::unexpected(
        ConnectorError{ConnectorError::Kind::kListingFailed, listed.error().message()});
  }
  co_return std::move(*listed);
}

}  // namespace

nlohmann::json connector_status_to_value(const ConnectorStatus& row) {
  return {{"id", row.id}, {"name", row.name}, {"status", row.status}, {"message", row.message}};
}

// Servers are asked one after another, so a slow one holds back the rows behind it.
boost::asio::awaitable<std::vector<ConnectorStatus>> plugin_connector_statuses(
    const AppState& state) {
  std::vector<ConnectorStatus> rows;
  for (tools::PluginConnector& connector :
       co_await list_plugin_connectors(state.config->plugins_dir)) {
    // Filled before the listing call, which moves the connector away. "ok" stands unless the
    // listing fails.
    ConnectorStatus row{connector.id, tools::plugin_connector_name(connector), "ok", ""};
    Result<std::vector<Capability>> listed = co_await tools::list_mcp_tool_capabilities(
        state.config->settings.mcp_tool_overrides, std::move(connector));
    // A server that answers with no tools still counts as "ok", with "0 MCP tools available".
    if (listed) {
      row.message = fmt::format("{} MCP tools available", listed->size());
    } else {
      row.status = "degraded";
      row.message = listed.error().message();
    }
    rows.push_back(std::move(row));
  }
  co_return rows;
}

// Rows come in a fixed order: client host, memory, then whatever the passed lister returns. The
// lister is a parameter, so a caller chooses how plugin rows are obtained.
boost::asio::awaitable<std::vector<ConnectorStatus>> list_connectors(
    const AppState& state, const PluginConnectorLister& plugins) {
  bool host_registered = co_await state.hosts->any_registered();
  std::vector<ConnectorStatus> rows;
  if (host_registered) {
    rows.push_back({kClientHostConnector, "Client Host", "ok", "Client host bridge connected"});
  } else {
    rows.push_back({kClientHostConnector, "Client Host", "degraded", "No client host connected"});
  }
  rows.push_back({kMemoryConnector, "Local Memory", "ok", "Local Korvend memory ready"});
  std::vector<ConnectorStatus> plugin_rows = co_await plugins(state);
  for (ConnectorStatus& row : plugin_rows) rows.push_back(std::move(row));
  co_return rows;
}

boost::asio::awaitable<std::expected<std::vector<Capability>, ConnectorError>>
connector_capabilities(const AppState& state, const std::string& connector_id) {
  if (connector_id == kClientHostConnector) {
    // Taking the host tools from the full catalog gives them the same deduplicated and renamed
    // form the planner sees. The price is that every enabled plugin server is asked as well, and
    // their failures are dropped here. A host's custom capability registered under another
    // connector id is filtered out.
    CapabilityCatalog catalog = co_await list_capabilities(state);
    std::vector<Capability> host;
    for (Capability& c : catalog.capabilities) {
      if (c.connector_id == kClientHostConnector) host.push_back(std::move(c));
    }
    co_return host;
  }
  co_return co_await invocable_capabilities(state, connector_id);
}

// The strings, body and runner are taken by value so that they live in the coroutine across its
// waits; `state` is a reference and must outlive the call.
boost::asio::awaitable<ConnectorInvocation> invoke_connector_tool(const AppState& state,
                                                                  std::string connector_id,
                                                                  std::string tool_name,
                                                                  InvokeConnectorToolBody body,
                                                                  RecordedCallRunner run) {
  using Kind = ConnectorInvocation::Kind;
  std::expected<std::vector<Capability>, ConnectorError> candidates =
      co_await invocable_capabilities(state, connector_id);
  if (!candidates) {
    if (candidates.error().kind == ConnectorError::Kind::kNotFound) {
      co_return ConnectorInvocation{.kind = Kind::kConnectorNotFound};
    }
    co_return ConnectorInvocation{.kind = Kind::kListingFailed,
                                  .error = std::move(candidates.error().message)};
  }
  // Names are matched as the connector lists them, before any catalog renaming: a tool shown there
  // as mcp_alpha_one__memory_search is found here as memory_search.
  auto found = std::find_if(candidates->begin(), candidates->end(),
                            [&tool_name](const Capability& c) { return c.tool_name == tool_name; });
  if (found == candidates->end()) co_return ConnectorInvocation{.kind = Kind::kCapabilityNotFound};

  // Only the hard-deny prefixes are filled in; the other fields of the context keep their
  // defaults.
  tools::ToolPermissionContext context;
  context.hard_deny_prefixes = state.config->settings.hard_deny_prefixes;
  // `found` points into `candidates`, which must stay alive and unchanged until the request is
  // built. A call without a session gets a fresh id, so two such calls do not share one.
  ToolCallRequest request{
      .connector_id = std::move(connector_id),
      .tool_name = found->tool_name,
      .tool_call_id = uuid_v4(),
      .session_id = body.session_id ? std::move(*body.session_id) : uuid_v4(),
      .args = std::move(body.args),
      .decision = tools::tool_policy_decision(context, *found),
      .execution_class = found->execution_class,
      .execution_policy = found->execution_policy,
  };
  RecordedToolCall called = co_await run(state, kSourceConnectorInvoke, std::move(request));
  // `missing_record` is passed on from both outcomes, so the caller learns of it whether or not
  // the tool ran.
  if (!called.outcome) {
    co_return ConnectorInvocation{.kind = Kind::kExecutorFailed,
                                  .error = called.outcome.error().message(),
                                  .missing_record = std::move(called.missing_record)};
  }
  co_return ConnectorInvocation{.kind = Kind::kResult,
                                .result = std::move(*called.outcome),
                                .missing_record = std::move(called.missing_record)};
}

// The error key is present in either case, as null when every connector listed its tools.
nlohmann::json agent_manifest_value(const CapabilityCatalog& catalog) {
  return {{"ok", true},
          {"version", "korvend_agent_manifest.v1"},
          {"source", "connectors"},
          {"count", catalog.capabilities.size()},
          {"capabilities", records::capabilities_to_value(catalog.capabilities)},
          {"connector_error",
           catalog.connector_error ? nlohmann::json(*catalog.connector_error) : nullptr}};
}

}  // namespace korvend::daemon
