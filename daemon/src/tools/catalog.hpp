// The capability catalog: the tools a planner may call in a run, built
// afresh for every caller from the built-in tools, the registered client
// hosts' tools and the tools of the enabled plugins' MCP servers. Nothing of
// it is cached: the plugin store is read and every plugin server asked for
// its tools on each build, one server after another. The merge itself, linear
// in the tools, runs on the blocking pool when the catalog holds more than
// kBuildCatalogInPlaceUpTo tools, else on the caller's thread.
//
// Thread-safety: every function may be called from any runtime thread; the
// catalog is a fresh value owned by the caller. list_capabilities holds the
// client-host registry only while it takes the hosts' shared registrations,
// never while a plugin server is asked or the tools are merged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/src/chat/capability_ranking.hpp"
#include "core/src/records/capability.hpp"
#include "core/src/tools/builtin_capabilities.hpp"
#include "core/src/tools/plugin_connectors.hpp"
#include "daemon/src/hosts/client_host.hpp"

namespace korvend::daemon {

struct AppState;

// The most tools a catalog build merges on the caller's thread: the bound
// up to which ranking the same tools stays there too.
inline constexpr std::size_t kBuildCatalogInPlaceUpTo = chat::kRankOnBlockingPoolAbove;

struct CapabilityCatalog {
  std::vector<records::Capability> capabilities;  // in the order the planner sees them
  // The failure messages of the connectors whose tools could not be listed,
  // joined with "; "; absent when every connector listed its tools.
  std::optional<std::string> connector_error;
};

// The catalog: workspace.fetchContextRef, memory.search, then the tools of
// the registered client hosts, the most recently updated host first, then
// the plugin connectors' tools (one per tool name: the highest server
// priority wins, absent counting as 0, then the connector listed first;
// sorted by tool name), then the renaming of repeated tool names. A
// connector whose tools cannot be listed adds "mcp connector `{id}` list
// tools failed: {error}" to `connector_error` and nothing to the catalog.
boost::asio::awaitable<CapabilityCatalog> list_capabilities(const AppState& state);

// The connectors of the enabled plugins' MCP servers, in plugin id order and
// within a plugin in manifest order. A plugin store that cannot be read
// gives none, silently. Reads the store on the blocking pool.
boost::asio::awaitable<std::vector<tools::PluginConnector>> list_plugin_connectors(
    std::filesystem::path plugins_dir);

// The first plugin connector whose id equals `connector_id` byte for byte.
boost::asio::awaitable<std::optional<tools::PluginConnector>> find_connector(
    std::filesystem::path plugins_dir, std::string connector_id);

// The catalog while the hosts' tools are added, with the ids it holds, so
// that each tool costs one lookup.
class HostCatalog {
 public:
  explicit HostCatalog(std::vector<records::Capability> start);
  // Appends one host's tools: the built-in descriptor of each name it
  // registered (unknown names skipped), then its custom capabilities as they
  // are; a capability whose id the catalog already holds is skipped.
  void append(const ClientHostRegistration& host);
  std::vector<records::Capability> take() && { return std::move(catalog_); }

 private:
  std::vector<records::Capability> catalog_;
  std::unordered_set<std::string> ids_;
};

// The first capability with a given tool name keeps it; every later one gets
// "{connector_id}__{tool_name}". Renamed names are not checked again.
void rename_duplicate_tool_names(std::vector<records::Capability>& catalog);

}  // namespace korvend::daemon
