/*
 * Assembles the built-in tool descriptors from small JSON-schema helpers and looks them up by id
 * or tool name. Client-host tools go through one factory that derives risk and execution policy
 * from a single flag, while the memory tool is filled in by hand because it belongs to another
 * connector and other surfaces. The lookup searches a list made on first use and hands out copies.
 * The descriptions and schemas are compared as exact text by the tests, so rewording one means
 * changing its expected string too.
 */
#include "core/src/tools/builtin_capabilities.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace korvend::tools {

namespace {

using records::Capability;
using records::CapabilityRisk;
using records::CapabilitySurface;
using records::ExecutionPolicy;
using records::ToolOwnershipClass;

// nlohmann reads a braced list of pairs that start with a string as an object, so this yields
// {"type":"string","description":...}.
nlohmann::json text_property(const char* description) {
  return {{"type", "string"}, {"description", description}};
}

nlohmann::json text_list_property(const char* description) {
  // The doubled braces after "items" make its value an object; with single braces nlohmann would
  // read the pair as the array ["type","string"].
  return {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
}

// An object schema that admits only the given properties.
nlohmann::json object_schema(nlohmann::json properties, std::vector<std::string> required) {
  nlohmann::json schema = {
      {"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  // With nothing required, the key is left out altogether rather than written as an empty array,
  // as the expected JSON in the tests shows.
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// A tool that a client host runs in its own interface.
Capability host_tool(const char* id, const char* tool_name, const char* description,
                     nlohmann::json schema, bool writes) {
  Capability c;
  c.id = id;
  c.tool_name = tool_name;
  c.description = description;
  c.schema = std::move(schema);
  // The flag sets risk here and the execution policy below, so the two stay in step: true gives
  // write and confirm, false gives read and auto.
  c.risk = writes ? CapabilityRisk::kWrite : CapabilityRisk::kRead;
  c.surface = {CapabilitySurface::kHost, CapabilitySurface::kFrontend};
  c.execution_policy = writes ? ExecutionPolicy::kConfirm : ExecutionPolicy::kAuto;
  // This class keeps host tools out of is_auto_executable, which accepts gateway-owned and
  // connector-owned capabilities. auto_approval_block_reason does not reject it, so
  // workspace_fetchContextRef can still pass there.
  c.execution_class = ToolOwnershipClass::kFrontendLocal;
  c.connector_id = "client_host";
  return c;
}

// The contract arguments shared by the watchlist tools.
nlohmann::json watchlist_schema() {
  // No argument is required, so an empty argument object satisfies the schema. The preference for
  // keyword and the pairing of code with market are stated in the descriptions and are not
  // enforced by it.
  return object_schema({{"keyword", text_property("Product name or contract code; preferred.")},
                        {"code", text_property("Contract code; pair with market.")},
                        {"market", text_property("Market code; only when explicitly known.")}},
                       {});
}

// Ids and tool names must stay distinct across the list, since the lookup returns the first entry
// that matches either one.
std::vector<Capability> make_builtin_capabilities() {
  std::vector<Capability> all = {fetch_context_ref_capability(), memory_search_capability()};
  all.push_back(host_tool(
      "workspace.switch_page", "workspace_switchPage",
      "Switch the client workspace to a different page/view (e.g. chart, watchlist, custom).",
      object_schema({{"pageKey", text_property("Target page key, e.g. 'chart', 'watchlist', or "
                                               "a custom page name.")}},
                    {"pageKey"}),
      true));
  // The property texts differ from those of watchlist_schema, so sharing that schema would change
  // the strings the tests compare.
  all.push_back(host_tool(
      "security.set_current", "security_setCurrent",
      "Switch the client's active trading contract/symbol. Prefer keyword (product name or "
      "code); only pass code + market when certain.",
      object_schema({{"keyword", text_property("Product name or contract code; the client "
                                               "resolves market automatically. Preferred.")},
                     {"code", text_property("Contract code; must be paired with market.")},
                     {"market", text_property("Market code; only pass when explicitly known.")}},
                    {}),
      true));
  all.push_back(host_tool("watchlist.add", "watchlist_add",
                          "Add a contract to the client's active watchlist. Prefer keyword; pass "
                          "code + market when certain.",
                          watchlist_schema(), true));
  all.push_back(host_tool("watchlist.remove", "watchlist_remove",
                          "Remove a contract from the client's active watchlist. Prefer keyword; "
                          "pass code + market when certain.",
                          watchlist_schema(), true));
  // Inspecting changes nothing in the client, hence the false flag at the end: read risk and
  // automatic policy.
  all.push_back(host_tool(
      "layout.inspect", "layout_inspect",
      "Inspect the current (or specified) page's layout tree, displayed widgets, render bounds, "
      "and crowding/overlap diagnostics.",
      object_schema({{"pageKey", text_property("Optional page key; defaults to the active page.")}},
                    {}),
      false));
  all.push_back(host_tool(
      "widget.get_state", "widget_get_state",
      "Read the live state of widgets on the current page (e.g. chart period, current symbol). "
      "Omit widgetTypeKey to read all AI-aware widgets.",
      object_schema(
          {{"widgetTypeKey", text_property("Widget type to inspect, e.g. 'CandleChart'; omit for "
                                           "all AI-aware widgets.")},
           {"pageKey", text_property("Optional page key; defaults to the active page.")}},
          {}),
      false));
  return all;
}

}  // namespace

// Made as a reading host tool, it gets the read risk and auto policy that
// auto_approval_block_reason asks for, and its tool name is one of the two accepted there.
Capability fetch_context_ref_capability() {
  return host_tool(
      "workspace.fetchContextRef", "workspace_fetchContextRef",
      "Fetch a bounded client-host workspace context section by refId and optional paths.",
      object_schema({{"refId", text_property("Context ref id from workspace.refs, for example "
                                             "workspace.summary.workspace.")},
                     {"paths", text_list_property("Optional host-owned snapshot paths to fetch.")}},
                    {"refId"}),
      false);
}

Capability memory_search_capability() {
  Capability c;
  c.id = "memory.search";
  c.tool_name = "memory_search";
  c.description = "Search local Korvend memory by query, namespace, and tags.";
  // Only query is required. The bounds on limit are inclusive, so 1 and 50 are valid while 0 and
  // 51 are not; they are declared in the schema, and nothing here clamps a value.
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
  // Together with read risk and automatic policy, this class meets the field checks of
  // is_auto_executable, which the host tools fail.
  c.execution_class = ToolOwnershipClass::kConnectorOwned;
  c.connector_id = "memory";
  return c;
}

std::optional<Capability> named_host_capability(std::string_view name) {
  // Built once: every catalog build looks up each name of each host.
  static const std::vector<Capability> kAll = make_builtin_capabilities();
  // A linear scan is enough for eight entries. The match returns a copy, so a caller may change
  // its descriptor without touching the shared list.
  for (const Capability& c : kAll) {
    if (c.id == name || c.tool_name == name) return c;
  }
  return std::nullopt;
}

}  // namespace korvend::tools
