// The MCP servers of enabled plugins as tool connectors, and their tools as
// capabilities of the catalog.
//
// A connector's id is "mcp_{plugin}_{server}" with both ids sanitised; its
// tools become capabilities "mcp.{plugin}.{server}.{tool}" whose risk and
// execution policy come from the settings' per-tool override, else from the
// plugin's capability entry for the tool, else trading_denied and confirm.
//
// Plain values; everything but list_mcp_tool_capabilities is pure and safe
// from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/plugins/manifest.hpp"
#include "core/src/records/capability.hpp"
#include "core/src/settings/settings.hpp"
#include "mcp/src/client.hpp"

namespace korvend::tools {

// Every character that is not an ASCII letter or digit becomes "_" (a
// multi-byte character one "_"), then "_" is trimmed from both ends; an
// empty result is "plugin". "My Plugin!" gives "My_Plugin".
std::string sanitize_tool_name(std::string_view text);

// One MCP server of one enabled plugin.
struct PluginConnector {
  std::string id;  // "mcp_{}_{}": the sanitised plugin id and server id
  std::string plugin_id;
  std::string plugin_name;
  plugins::McpServerRef server;
  std::vector<plugins::CapabilityRef> capability_refs;
  mcp::McpServerTransport transport;
};

// The connector of one server entry, or none when the entry cannot be used:
// a transport other than "http", "streamable_http", "streamable-http" (ASCII
// case and surrounding white space ignored) or "stdio", an HTTP server
// without a url, or a stdio server without a command (blank counts as
// missing). The url and command are kept trimmed; a stdio server's sandbox
// settings only when its sandbox is enabled.
std::optional<PluginConnector> mcp_server_to_connector(const plugins::PluginManifest& plugin,
                                                       const plugins::McpServerRef& server);

// The connectors of every server of every enabled plugin, in list order and,
// within a plugin, in manifest order.
std::vector<PluginConnector> plugin_connectors(
    const std::vector<plugins::InstalledPlugin>& installed);

// "{plugin name} / {server id}": how error texts and the connector list name
// the connector's server.
std::string plugin_connector_name(const PluginConnector& connector);

// A client for one operation on the connector's server, named by
// plugin_connector_name.
mcp::McpClient mcp_client_for_connector(const PluginConnector& connector);

// The capability of one tool of the connector's server; it takes the tool's
// description and schema.
records::Capability mcp_tool_capability(
    const PluginConnector& connector, mcp::McpTool tool,
    const std::map<std::string, settings::McpToolOverride>& overrides);

// Lists the server's tools through a new client and turns each into a
// capability, in list order; any failure of the listing (one bad tool entry
// included) is the result. A tool whose capability is over the bounds of
// records::capability_bound_breach is left out, with a warning in the log.
boost::asio::awaitable<Result<std::vector<records::Capability>>> list_mcp_tool_capabilities(
    std::map<std::string, settings::McpToolOverride> overrides, PluginConnector connector);

}  // namespace korvend::tools
