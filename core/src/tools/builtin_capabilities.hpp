// The descriptors of the daemon's built-in tools: the two that every catalog
// starts with, and the client-host tools a host names when it registers.
//
// Pure functions returning fresh copies; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "core/src/records/capability.hpp"

namespace korvend::tools {

// workspace.fetchContextRef: a bounded section of the client host's
// workspace, by refId and optional paths.
records::Capability fetch_context_ref_capability();
// memory.search: the daemon's memory, by query, namespace, tags and limit.
records::Capability memory_search_capability();

// The built-in descriptor whose id or tool name equals `name` byte for byte
// (workspace.fetchContextRef, memory.search, workspace.switch_page,
// security.set_current, watchlist.add, watchlist.remove, layout.inspect,
// widget.get_state), or none.
std::optional<records::Capability> named_host_capability(std::string_view name);

}  // namespace korvend::tools
