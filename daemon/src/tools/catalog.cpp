#include "daemon/src/tools/catalog.hpp"

#include <nlohmann/json.hpp>

namespace korvend::daemon {

namespace {

using records::Capability;
using records::CapabilityRisk;
using records::CapabilitySurface;
using records::ExecutionPolicy;
using records::ToolOwnershipClass;

nlohmann::json text_property(const char* description) {
  return {{"type", "string"}, {"description", description}};
}

nlohmann::json text_list_property(const char* description) {
  return {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
}

// An object schema that admits only the given properties.
nlohmann::json object_schema(nlohmann::json properties, std::vector<std::string> required) {
  nlohmann::json schema = {
      {"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

}  // namespace

Capability fetch_context_ref_capability() {
  Capability c;
  c.id = "workspace.fetchContextRef";
  c.tool_name = "workspace_fetchContextRef";
  c.description =
      "Fetch a bounded client-host workspace context section by refId and optional paths.";
  c.schema =
      object_schema({{"refId", text_property("Context ref id from workspace.refs, for example "
                                             "workspace.summary.workspace.")},
                     {"paths", text_list_property("Optional host-owned snapshot paths to fetch.")}},
                    {"refId"});
  c.risk = CapabilityRisk::kRead;
  c.surface = {CapabilitySurface::kHost, CapabilitySurface::kFrontend};
  c.execution_policy = ExecutionPolicy::kAuto;
  c.execution_class = ToolOwnershipClass::kFrontendLocal;
  c.connector_id = "client_host";
  return c;
}

Capability memory_search_capability() {
  Capability c;
  c.id = "memory.search";
  c.tool_name = "memory_search";
  c.description = "Search local Korvend memory by query, namespace, and tags.";
  c.schema = object_schema(
      {{"query", text_property("Search query.")},
       {"namespace",
        text_property("Optional memory namespace. Defaults to all namespaces when omitted.")},
       {"tags", text_list_property("Optional tags that every hit must include.")},
       {"limit",
        {{"type", "integer"},
         {"minimum", 1},
         {"maximum", 50},
         {"description", "Maximum number of hits."}}}},
      {"query"});
  c.risk = CapabilityRisk::kRead;
  c.surface = {CapabilitySurface::kBackend, CapabilitySurface::kConnector};
  c.execution_policy = ExecutionPolicy::kAuto;
  c.execution_class = ToolOwnershipClass::kConnectorOwned;
  c.connector_id = "memory";
  return c;
}

boost::asio::awaitable<CapabilityCatalog> list_capabilities(const AppState&) {
  CapabilityCatalog catalog;
  catalog.capabilities = {fetch_context_ref_capability(), memory_search_capability()};
  co_return catalog;
}

}  // namespace korvend::daemon
