#include "daemon/src/tools/catalog.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "daemon/src/hosts/service.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

namespace {

using records::Capability;

bool holds_id(const std::vector<Capability>& catalog, std::string_view id) {
  return std::any_of(catalog.begin(), catalog.end(),
                     [id](const Capability& c) { return c.id == id; });
}

}  // namespace

void append_host_capabilities(std::vector<Capability>& catalog,
                              const ClientHostRegistration& host) {
  for (const std::string& name : host.capabilities) {
    std::optional<Capability> named = tools::named_host_capability(name);
    if (named && !holds_id(catalog, named->id)) catalog.push_back(std::move(*named));
  }
  if (!host.custom_capabilities) return;
  for (const Capability& custom : *host.custom_capabilities) {
    if (!holds_id(catalog, custom.id)) catalog.push_back(custom);
  }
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
  catalog.capabilities = {tools::fetch_context_ref_capability(), tools::memory_search_capability()};
  {
    auto hosts = co_await state.hosts->client_hosts.lock();
    std::vector<const ClientHostEntry*> newest_first;
    newest_first.reserve(hosts->size());
    for (const auto& [id, entry] : *hosts) newest_first.push_back(&entry);
    std::stable_sort(newest_first.begin(), newest_first.end(),
                     [](const ClientHostEntry* a, const ClientHostEntry* b) {
                       return a->updated_at_ms > b->updated_at_ms;
                     });
    for (const ClientHostEntry* entry : newest_first) {
      append_host_capabilities(catalog.capabilities, entry->registration);
    }
  }
  // Plugin MCP tools join here, with the registry released: each enabled
  // plugin's servers listed one after another, one capability kept per tool
  // name (highest server priority, then first listed), the survivors sorted
  // by tool name and appended, and each failed listing adding its message to
  // `connector_error`. Until plugins are served there are none.
  rename_duplicate_tool_names(catalog.capabilities);
  co_return catalog;
}

}  // namespace korvend::daemon
