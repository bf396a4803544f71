/*
 * Turns the manifests of installed plugins into connectors, and the tools a connector's server
 * lists into capability records. plugin_connectors walks the plugins and hands each server entry
 * to mcp_server_to_connector, which checks the entry and picks its transport.
 * list_mcp_tool_capabilities later opens a client for one connector, awaits the tool list and
 * passes each tool through mcp_tool_capability. The connector id built in the first stage is part
 * of the key under which the second looks up settings overrides, so a change to its form also
 * detaches existing overrides.
 */
#include "core/src/tools/plugin_connectors.hpp"

#include <fmt/format.h>

#include "base/src/ascii_case.hpp"
#include "base/src/log.hpp"
#include "base/src/text.hpp"
#include "core/src/plugins/capability_kind.hpp"

namespace korvend::tools {

namespace {

constexpr char kPluginToolsLogTarget[] = "korvend_core::tools";

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The trimmed value, or none when it is absent or blank.
std::optional<std::string> present(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  // The trimmed text is only a view into the caller's string, so the result is a copy that can
  // outlive it.
  return std::string(trimmed);
}

}  // namespace

// Neighbouring underscores are not merged: "a, b" gives "a__b".
std::string sanitize_tool_name(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += is_ascii_alnum(c) ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    out += '_';
    // Skips the whole sequence, so a two-byte letter adds one underscore and not two.
    i += text::decode_utf8(text.substr(i)).length;
  }
  size_t first = out.find_first_not_of('_');
  // Empty text and text that became underscores alone both end here; without this return, substr
  // would get npos as its start and throw.
  if (first == std::string::npos) return "plugin";
  // "My Plugin!" is "My_Plugin_" by now: the first kept index is 0 and the last is 8, so 9
  // characters remain.
  return out.substr(first, out.find_last_not_of('_') - first + 1);
}

std::optional<PluginConnector> mcp_server_to_connector(const plugins::PluginManifest& plugin,
                                                       const plugins::McpServerRef& server) {
  // Normalised for the comparison alone; connector.server below keeps the transport as the
  // manifest spells it.
  std::string transport = text::ascii_lowercase(text::trim(server.transport));
  PluginConnector connector;
  if (transport == "http" || transport == "streamable_http" || transport == "streamable-http") {
    std::optional<std::string> url = present(server.url);
    if (!url) return std::nullopt;
    connector.transport = mcp::McpHttpServer{std::move(*url), server.auth_bearer_env};
  } else if (transport == "stdio") {
    std::optional<std::string> command = present(server.command);
    if (!command) return std::nullopt;
    // Only the command is trimmed; the arguments go through as written, so " a " keeps its spaces.
    mcp::McpStdioServer stdio{std::move(*command), server.args, std::nullopt};
    // A sandbox entry that is present but disabled ends up the same as none: its paths and network
    // flag are dropped.
    if (server.sandbox && server.sandbox->enabled) {
      const plugins::McpSandboxRef& s = *server.sandbox;
      stdio.sandbox = mcp::McpStdioSandbox{s.allow_network, s.read, s.write, s.env};
    }
    connector.transport = std::move(stdio);
  } else {
    return std::nullopt;
  }
  connector.id =
      fmt::format("mcp_{}_{}", sanitize_tool_name(plugin.id), sanitize_tool_name(server.id));
  connector.plugin_id = plugin.id;
  connector.plugin_name = plugin.name;
  connector.server = server;
  connector.capability_refs = plugin.capabilities;
  return connector;
}

std::vector<PluginConnector> plugin_connectors(
    const std::vector<plugins::InstalledPlugin>& installed) {
  std::vector<PluginConnector> connectors;
  for (const plugins::InstalledPlugin& plugin : installed) {
    if (!plugin.enabled) continue;
    for (const plugins::McpServerRef& server : plugin.manifest.mcp_servers) {
      // An unusable entry is passed over without a log line and does not stop the plugin's other
      // servers.
      if (auto connector = mcp_server_to_connector(plugin.manifest, server)) {
        connectors.push_back(std::move(*connector));
      }
    }
  }
  return connectors;
}

std::string plugin_connector_name(const PluginConnector& connector) {
  return fmt::format("{} / {}", connector.plugin_name, connector.server.id);
}

mcp::McpClient mcp_client_for_connector(const PluginConnector& connector) {
  return mcp::mcp_client(plugin_connector_name(connector), connector.transport);
}

records::Capability mcp_tool_capability(
    const PluginConnector& connector, mcp::McpTool tool,
    const std::map<std::string, settings::McpToolOverride>& overrides) {
  records::Capability capability;
  capability.id = fmt::format("mcp.{}.{}.{}", sanitize_tool_name(connector.plugin_id),
                              sanitize_tool_name(connector.server.id), tool.name);
  // Copied, not moved: tool.name is read again below for the override key and the plugin's
  // entries.
  capability.tool_name = tool.name;
  capability.description =
      text::trim(tool.description).empty()
          ? fmt::format("{} MCP tool from plugin {}", connector.server.id, connector.plugin_name)
          : std::move(tool.description);
  capability.schema = std::move(tool.input_schema);
  // These values stay when neither source below classifies the tool. decide_tool_policy then holds
  // the call for confirmation, or denies it when unattended, whatever rules or session grants
  // exist.
  capability.risk = records::CapabilityRisk::kTradingDenied;
  capability.execution_policy = records::ExecutionPolicy::kConfirm;
  // The key joins the sanitised connector id and the raw tool name, as in
  // "mcp_My_Plugin_plugin/both". When it is found, the plugin's own entries are not consulted at
  // all.
  if (auto o = overrides.find(connector.id + "/" + tool.name); o != overrides.end()) {
    std::tie(capability.risk, capability.execution_policy) =
        plugins::parse_capability_keywords(o->second.kind);
    // Must come after the keyword's result, which sets both fields: kind "read" with an explicit
    // deny gives risk read and policy deny.
    if (o->second.execution_policy) capability.execution_policy = *o->second.execution_policy;
  } else {
    for (const plugins::CapabilityRef& ref : connector.capability_refs) {
      if (ref.tool_name != tool.name) continue;
      std::tie(capability.risk, capability.execution_policy) =
          plugins::parse_capability_keywords(ref.kind);
      // The first entry naming the tool decides; later ones for the same tool are ignored.
      break;
    }
  }
  capability.surface = {records::CapabilitySurface::kMcp, records::CapabilitySurface::kConnector};
  capability.execution_class = records::ToolOwnershipClass::kConnectorOwned;
  capability.connector_id = connector.id;
  return capability;
}

// The parameters are taken by value so that the coroutine frame owns them; references could dangle
// while the listing is suspended.
boost::asio::awaitable<Result<std::vector<records::Capability>>> list_mcp_tool_capabilities(
    std::map<std::string, settings::McpToolOverride> overrides, PluginConnector connector) {
  mcp::McpClient client = mcp_client_for_connector(connector);
  Result<std::vector<mcp::McpTool>> tools = co_await mcp::mcp_list_tools(client);
  if (!tools) co_return std::unexpected(std::move(tools.error()));
  std::vector<records::Capability> capabilities;
  capabilities.reserve(tools->size());
  for (mcp::McpTool& tool : *tools) {
    records::Capability capability = mcp_tool_capability(connector, std::move(tool), overrides);
    // One oversized tool costs only itself: the server's other tools are
    // still offered.
    if (std::optional<records::CapabilityBreach> breach =
            records::capability_bound_breach(capability)) {
      // The tool has been moved from at this point, so its name is read from the capability.
      log::warn(kPluginToolsLogTarget,
                "mcp tool left out: its description or schema is over its bound",
                {{"connector_id", connector.id},
                 {"tool_name", capability.tool_name},
                 {"field", breach->field},
                 {"limit", static_cast<std::uint64_t>(breach->limit)}});
      continue;
    }
    capabilities.push_back(std::move(capability));
  }
  co_return capabilities;
}

}  // namespace korvend::tools
