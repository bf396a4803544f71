#include "daemon/src/tools/catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/src/async/runtime.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/hosts/service.hpp"
#include "daemon/src/plugins/plugins.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

namespace {

using records::Capability;

// A plugin tool with the priority of the server that offers it.
struct PluginTool {
  Capability capability;
  std::uint32_t priority = 0;
};

// Keeps one tool per name (the highest priority, then the one listed first)
// and appends the survivors sorted by tool name.
void append_plugin_tools(std::vector<Capability>& catalog, std::vector<PluginTool> listed) {
  std::vector<PluginTool> kept;
  std::unordered_map<std::string, std::size_t> kept_by_name;
  for (PluginTool& tool : listed) {
    auto [at, fresh] = kept_by_name.try_emplace(tool.capability.tool_name, kept.size());
    if (fresh) {
      kept.push_back(std::move(tool));
    } else if (tool.priority > kept[at->second].priority) {
      kept[at->second] = std::move(tool);
    }
  }
  std::sort(kept.begin(), kept.end(), [](const PluginTool& a, const PluginTool& b) {
    return a.capability.tool_name < b.capability.tool_name;
  });
  for (PluginTool& tool : kept) catalog.push_back(std::move(tool.capability));
}

}  // namespace

HostCatalog::HostCatalog(std::vector<Capability> start) : catalog_(std::move(start)) {
  for (const Capability& c : catalog_) ids_.insert(c.id);
}

void HostCatalog::append(const ClientHostRegistration& host) {
  auto add = [this](const Capability& capability) {
    if (ids_.insert(capability.id).second) catalog_.push_back(capability);
  };
  for (const std::string& name : host.capabilities) {
    std::optional<Capability> named = tools::named_host_capability(name);
    if (named) add(*named);
  }
  if (!host.custom_capabilities) return;
  for (const Capability& custom : *host.custom_capabilities) add(custom);
}

void rename_duplicate_tool_names(std::vector<Capability>& catalog) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::size_t> repeated;
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    if (!seen.insert(catalog[i].tool_name).second) repeated.push_back(i);
  }
  // Renamed only after the walk: `seen` views the names being replaced.
  for (std::size_t i : repeated) {
    catalog[i].tool_name = catalog[i].connector_id + "__" + catalog[i].tool_name;
  }
}

boost::asio::awaitable<CapabilityCatalog> list_capabilities(const AppState& state) {
  CapabilityCatalog catalog;
  // Shared, not copied: the registry lock is held only for the pointers.
  std::vector<std::shared_ptr<const ClientHostRegistration>> hosts =
      co_await state.hosts->registrations_newest_first();
  std::vector<PluginTool> plugin_tools;
  std::vector<std::string> failures;
  for (const tools::PluginConnector& connector :
       co_await list_plugin_connectors(state.config->plugins_dir)) {
    Result<std::vector<Capability>> listed = co_await tools::list_mcp_tool_capabilities(
        state.config->settings.mcp_tool_overrides, connector);
    if (!listed) {
      failures.push_back(fmt::format("mcp connector `{}` list tools failed: {}", connector.id,
                                     listed.error().message()));
      continue;
    }
    std::uint32_t priority = connector.server.priority.value_or(0);
    for (Capability& capability : *listed) {
      plugin_tools.push_back({std::move(capability), priority});
    }
  }
  // Up to kMaxClientHosts x kMaxHostTools tools: a large catalog is built on
  // the blocking pool, so that no request served by this worker waits for
  // it; a small one right here, where the hand-off to the pool and back
  // would cost more than the merge.
  std::vector<Capability> built_in = {tools::fetch_context_ref_capability(),
                                      tools::memory_search_capability()};
  std::size_t tool_count = built_in.size() + plugin_tools.size();
  for (const std::shared_ptr<const ClientHostRegistration>& host : hosts) {
    tool_count += host->capabilities.size();
    if (host->custom_capabilities) tool_count += host->custom_capabilities->size();
  }
  auto build = [&built_in, &hosts, &plugin_tools] {
    HostCatalog with_hosts(std::move(built_in));
    for (const std::shared_ptr<const ClientHostRegistration>& host : hosts) {
      with_hosts.append(*host);
    }
    std::vector<Capability> capabilities = std::move(with_hosts).take();
    append_plugin_tools(capabilities, std::move(plugin_tools));
    rename_duplicate_tool_names(capabilities);
    return capabilities;
  };
  if (tool_count <= kBuildCatalogInPlaceUpTo) {
    catalog.capabilities = build();
  } else {
    catalog.capabilities = co_await run_blocking(build);
  }
  if (!failures.empty()) catalog.connector_error = fmt::format("{}", fmt::join(failures, "; "));
  co_return catalog;
}

boost::asio::awaitable<std::vector<tools::PluginConnector>> list_plugin_connectors(
    std::filesystem::path plugins_dir) {
  auto read = [&plugins_dir] {
    PluginResult<std::vector<plugins::InstalledPlugin>> installed =
        load_installed_plugins(plugins_dir);
    if (!installed) return std::vector<tools::PluginConnector>{};
    return tools::plugin_connectors(*installed);
  };
  co_return co_await run_blocking(std::move(read));
}

boost::asio::awaitable<std::optional<tools::PluginConnector>> find_connector(
    std::filesystem::path plugins_dir, std::string connector_id) {
  for (tools::PluginConnector& connector :
       co_await list_plugin_connectors(std::move(plugins_dir))) {
    if (connector.id == connector_id) co_return std::move(connector);
  }
  co_return std::nullopt;
}

}  // namespace korvend::daemon
