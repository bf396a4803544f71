// The capability catalog: the tools a planner may call in a run, built
// afresh for every caller from the built-in tools, the registered client
// hosts' tools and (once plugins are served) the plugin MCP servers' tools.
// Nothing of it is cached.
//
// Thread-safety: every function may be called from any runtime thread; the
// catalog is a fresh value owned by the caller. list_capabilities holds the
// client-host registry only while it copies the hosts' capabilities.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/src/records/capability.hpp"
#include "core/src/tools/builtin_capabilities.hpp"
#include "daemon/src/hosts/client_host.hpp"

namespace korvend::daemon {

struct AppState;

struct CapabilityCatalog {
  std::vector<records::Capability> capabilities;  // in the order the planner sees them
  // The failure messages of the connectors whose tools could not be listed,
  // joined with "; "; absent when every connector listed its tools.
  std::optional<std::string> connector_error;
};

// The catalog: workspace.fetchContextRef, memory.search, then the tools of
// the registered client hosts, the most recently updated host first, then
// the renaming of repeated tool names.
boost::asio::awaitable<CapabilityCatalog> list_capabilities(const AppState& state);

// Appends one host's tools: the built-in descriptor of each name it
// registered (unknown names skipped), then its custom capabilities as they
// are; a capability whose id the catalog already holds is skipped.
void append_host_capabilities(std::vector<records::Capability>& catalog,
                              const ClientHostRegistration& host);

// The first capability with a given tool name keeps it; every later one gets
// "{connector_id}__{tool_name}". Renamed names are not checked again.
void rename_duplicate_tool_names(std::vector<records::Capability>& catalog);

}  // namespace korvend::daemon
