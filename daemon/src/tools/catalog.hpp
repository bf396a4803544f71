// The capability catalog: the tools a planner may call in a run, built
// afresh for every caller, and the descriptors of the daemon's built-in
// tools.
//
// Thread-safety: every function may be called from any runtime thread; the
// catalog is a fresh value owned by the caller.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/src/records/capability.hpp"

namespace korvend::daemon {

struct AppState;

struct CapabilityCatalog {
  std::vector<records::Capability> capabilities;  // in the order the planner sees them
  // The failure messages of the connectors whose tools could not be listed,
  // joined with "; "; absent when every connector listed its tools.
  std::optional<std::string> connector_error;
};

// workspace.fetchContextRef: a bounded section of the client host's
// workspace, by refId and optional paths.
records::Capability fetch_context_ref_capability();
// memory.search: the daemon's memory, by query, namespace, tags and limit.
records::Capability memory_search_capability();

// The catalog: the two built-in tools, workspace.fetchContextRef then
// memory.search.
boost::asio::awaitable<CapabilityCatalog> list_capabilities(const AppState& state);

}  // namespace korvend::daemon
