/*
 * Checks what list_capabilities puts together from built-in tools, registered hosts and installed
 * plugins, and how rename_duplicate_tool_names settles clashes. The catalog tests set up a
 * temporary directory, a one-worker runtime and a test state, in that order, then register hosts
 * or write plugin state to disk and run the coroutine to its end under a deadline. Hosts and
 * plugins must be in place before that call, since the catalog is built from what it finds then.
 * The renaming test needs neither runtime nor state.
 */
#include "daemon/src/tools/catalog.hpp"

#include <gtest/gtest.h>

#include "base/src/async/test_support.hpp"
#include "base/src/json_writer.hpp"
#include "daemon/src/plugins/plugins.hpp"
#include "daemon/src/state_testing.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_mcp_server.hpp"

namespace korvend::daemon {
namespace {

// The planner sees these texts: they are checked byte for byte.
TEST(CatalogTest, WithoutHostsOrPluginsTheCatalogIsTheTwoBuiltIns) {
  store::testing::TempDir tmp;
  Runtime rt({.workers = 1});
  AppState state = testing::make_test_state(tmp.path());
  CapabilityCatalog catalog = async_test::run_with_deadline(rt, list_capabilities(state));
  EXPECT_EQ(catalog.connector_error, std::nullopt);
  // Comparing the whole compact JSON pins the order of the two tools as well as each field's text,
  // so a reworded description or schema fails here.
  EXPECT_EQ(
      json::compact(records::capabilities_to_value(catalog.capabilities)),
      R"([{"connector_id":"client_host","description":"Fetch a bounded client-host workspace )"
      R"(context section by refId and optional paths.","execution_class":"frontend_local",)"
      R"("execution_policy":"auto","id":"workspace.fetchContextRef","risk":"read","schema":)"
      R"({"additionalProperties":false,"properties":{"paths":{"description":"Optional )"
      R"(host-owned snapshot paths to fetch.","items":{"type":"string"},"type":"array"},)"
      R"("refId":{"description":"Context ref id from workspace.refs, for example )"
      R"(workspace.summary.workspace.","type":"string"}},"required":["refId"],"type":"object"},)"
      R"("surface":["host","frontend"],"tool_name":"workspace_fetchContextRef"},)"
      R"({"connector_id":"memory","description":"Search local Korvend memory by query, )"
      R"(namespace, and tags.","execution_class":"connector_owned","execution_policy":"auto",)"
      R"("id":"memory.search","risk":"read","schema":{"additionalProperties":false,)"
      R"("properties":{"limit":{"description":"Maximum number of hits.","maximum":50,)"
      R"("minimum":1,"type":"integer"},"namespace":{"description":"Optional memory namespace. )"
      R"(Defaults to all namespaces when omitted.","type":"string"},"query":{"description":)"
      R"("Search query.","type":"string"},"tags":{"description":"Optional tags that every hit )"
      R"(must include.","items":{"type":"string"},"type":"array"}},"required":["query"],)"
      R"("type":"object"},"surface":["backend","connector"],"tool_name":"memory_search"}])");
}

// Starts from the memory search descriptor so that the remaining fields are filled in. The three
// replaced ones drive the merge: the id decides whether a host's tool is skipped, the tool name
// whether it is renamed, and the connector id supplies the prefix.
records::Capability custom(std::string id, std::string tool_name, std::string connector_id) {
  records::Capability c = tools::memory_search_capability();
  c.id = std::move(id);
  c.tool_name = std::move(tool_name);
  c.connector_id = std::move(connector_id);
  return c;
}

// Keeps catalog order, so that comparing the result checks positions as well as names.
std::vector<std::string> tool_names(const std::vector<records::Capability>& catalog) {
  std::vector<std::string> names;
  for (const records::Capability& c : catalog) names.push_back(c.tool_name);
  return names;
}

// Hosts are seen newest first; a name or id already present adds nothing,
// whoever supplied it first; repeated tool names are renamed after the
// first.
TEST(CatalogTest, HostToolsAreDeduplicatedByIdAndRenamedByToolName) {
  store::testing::TempDir tmp;
  Runtime rt({.workers = 1});
  AppState state = testing::make_test_state(tmp.path());
  // Writes the registry entry directly with a chosen update time, so the order of the hosts does
  // not hang on the clock. Each put is finished before the next begins.
  auto add_host = [&](std::string id, std::int64_t updated_at_ms, ClientHostRegistration r) {
    ClientHostEntry entry;
    entry.registration = std::make_shared<const ClientHostRegistration>(std::move(r));
    entry.updated_at_ms = updated_at_ms;
    async_test::run_with_deadline(rt, state.hosts->put_host(id, std::move(entry)));
  };
  // Time 10 puts this host behind the one stamped 20. Its watchlist.add is therefore the repeated
  // id and is skipped, while layout.inspect and quote.get are appended last.
  add_host("older", 10,
           {.host_id = "older",
            .device_label = "",
            .user_label = std::nullopt,
            .capabilities = {"watchlist.add", "layout.inspect"},
            .custom_capabilities =
                std::vector<records::Capability>{custom("quote.get", "quote", "older_conn")}});
  // Of the five registered names only watchlist.add leads to an entry; near misses in spelling or
  // case add none. The custom memory.search is dropped because the built-in already holds that id,
  // so the name "shadow" never shows up. The other three have new ids and stay, even where their
  // tool names clash.
  add_host("newer", 20,
           {.host_id = "newer",
            .device_label = "",
            .user_label = std::nullopt,
            .capabilities = {"watchlist.add", "watchlist_add", "Watchlist.Add", "no.such.tool",
                             "frontend_local"},
            .custom_capabilities = std::vector<records::Capability>{
                custom("memory.search", "shadow", "newer_conn"),
                custom("newer.search", "memory_search", "newer_conn"),
                custom("newer.quote", "quote", "newer_conn"),
                custom("newer.renamed", "older_conn__quote", "newer_conn")}});

  CapabilityCatalog catalog = async_test::run_with_deadline(rt, list_capabilities(state));
  // Ids are compared apart from names because renaming changes only the tool name: the id still
  // tells which host's entry survived.
  std::vector<std::string> ids;
  for (const records::Capability& c : catalog.capabilities) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"workspace.fetchContextRef", "memory.search",
                                           "watchlist.add", "newer.search", "newer.quote",
                                           "newer.renamed", "layout.inspect", "quote.get"}));
  // The later "quote" takes its connector's prefix and so equals a name that
  // was there already: renamed names are not checked again.
  EXPECT_EQ(tool_names(catalog.capabilities),
            (std::vector<std::string>{"workspace_fetchContextRef", "memory_search", "watchlist_add",
                                      "newer_conn__memory_search", "quote", "older_conn__quote",
                                      "layout_inspect", "older_conn__quote"}));
  EXPECT_EQ(catalog.connector_error, std::nullopt);
}

// Shape of one entry in a server's tools/list answer, with the smallest input schema that still
// declares an object.
nlohmann::json mcp_tool(std::string name, std::string description) {
  return {{"name", std::move(name)},
          {"description", std::move(description)},
          {"inputSchema", {{"type", "object"}}}};
}

// A priority left out stays absent instead of becoming 0, so the test also covers the default that
// the catalog applies.
plugins::McpServerRef http_server(std::string id, std::string url,
                                  std::optional<std::uint32_t> priority = std::nullopt,
                                  std::string transport = "http") {
  plugins::McpServerRef server;
  server.id = std::move(id);
  server.transport = std::move(transport);
  server.url = std::move(url);
  server.priority = priority;
  return server;
}

// Writes the state file that the next catalog build reads, so it has to run before
// list_capabilities. It returns void because ASSERT_TRUE needs that, and a failed assertion leaves
// only this helper: the calling test goes on.
void install(const AppState& state, std::string id, std::string name, bool enabled,
             std::vector<plugins::McpServerRef> servers) {
  plugins::InstalledPlugin plugin;
  plugin.manifest.id = std::move(id);
  plugin.manifest.name = std::move(name);
  plugin.manifest.mcp_servers = std::move(servers);
  plugin.enabled = enabled;
  // Takes the id from the manifest, since the parameter has been moved from by now.
  std::filesystem::path dir = state.config->plugins_dir / plugin.manifest.id;
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(write_plugin_state(dir / kPluginStateFile, plugin));
}

// The plugin servers' tools are listed one connector after another: one tool
// per name survives (the highest priority, absent counting as 0, then the
// connector listed first), sorted by name, then renamed against the names
// before them. Failed connectors add their messages in connector order; a
// disabled plugin's server is never asked.
TEST(CatalogTest, PluginToolsJoinByPriorityThenName) {
  using korvend::testing::FakeMcpServer;
  // Listed without a priority, so it counts as 0: its quote loses to the one at 5. Its zeta has no
  // rival, and its memory_search meets only the built-in of that name, which leads to a rename and
  // not to a removal.
  FakeMcpServer first({.tools = {mcp_tool("quote", "first quote"), mcp_tool("zeta", "z"),
                                 mcp_tool("memory_search", "shadow")}});
  // This server and the next both offer alpha at priority 5. Replacing a kept tool takes a
  // strictly higher priority, so the one listed first, from "two", stays.
  FakeMcpServer second({.tools = {mcp_tool("quote", "second quote"), mcp_tool("alpha", "2")}});
  FakeMcpServer third({.tools = {mcp_tool("alpha", "3")}});
  FakeMcpServer disabled;
  auto dead_url = [] {
    return "http://127.0.0.1:" + std::to_string(korvend::testing::free_port()) + "/mcp";
  };
  store::testing::TempDir tmp;
  Runtime rt({.workers = 1});
  AppState state = testing::make_test_state(tmp.path());
  // Each URL is stored because a further call could pick another port, and the expected error
  // texts below must repeat the same one.
  const std::string down = dead_url();
  const std::string gone = dead_url();
  // Installed in the order zeta, beta, alpha, while connectors are listed by plugin id: alpha's
  // servers, then beta's, then zeta's. The expected results thus show that installation order has
  // no effect.
  install(state, "zeta", "Zeta", true, {http_server("down", down)});
  // The "sse" entry points at the first server with priority 9. Were it listed, its quote would
  // beat the one at 5, and that server would record a second handshake.
  install(state, "beta", "Beta", true,
          {http_server("two", second.url(), 5), http_server("three", third.url(), 5),
           http_server("old", first.url(), 9, "sse")});
  // "one" is asked before "gone" fails, and beta's servers are still asked afterwards: a failed
  // listing skips just its own connector.
  install(state, "alpha", "Alpha", true,
          {http_server("one", first.url()), http_server("gone", gone)});
  // Priority 100 counts for nothing here, because a disabled plugin yields no connector to rank.
  install(state, "off", "Off", false, {http_server("x", disabled.url(), 100)});

  CapabilityCatalog catalog = async_test::run_with_deadline(rt, list_capabilities(state));
  // The id is kept beside the name since two servers offer the same quote and alpha; the name
  // alone would not show which one won.
  std::vector<std::pair<std::string, std::string>> listed;
  for (const records::Capability& c : catalog.capabilities) listed.emplace_back(c.id, c.tool_name);
  // Plugin tools are sorted before renaming, so memory_search keeps its place between alpha and
  // quote although its final name starts with "mcp_alpha_one__".
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                        {"workspace.fetchContextRef", "workspace_fetchContextRef"},
                        {"memory.search", "memory_search"},
                        {"mcp.beta.two.alpha", "alpha"},
                        {"mcp.alpha.one.memory_search", "mcp_alpha_one__memory_search"},
                        {"mcp.beta.two.quote", "quote"},
                        {"mcp.alpha.one.zeta", "zeta"}}));
  // Each failure names its cause, the refused connection to its URL.
  const std::string error = catalog.connector_error.value_or("");
  // Only the start is compared, because the reason after "failed: " comes from the system.
  // Starting with alpha's failure also proves the connector order.
  EXPECT_TRUE(
      error.starts_with("mcp connector `mcp_alpha_gone` list tools failed: MCP HTTP "
                        "initialize failed for `Alpha / gone`: request to " +
                        gone + " failed: "))
      << error;
  // The search text includes the leading "; ", so it matches only a message joined on after
  // another one.
  EXPECT_NE(error.find("; mcp connector `mcp_zeta_down` list tools failed: MCP HTTP initialize "
                       "failed for `Zeta / down`: request to " +
                       down + " failed: "),
            std::string::npos)
      << error;
  EXPECT_TRUE(disabled.requests().empty());
  // One listing per enabled server: the "sse" entry was skipped.
  EXPECT_EQ(first.methods(),
            (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list"}));
}

// Positions 2 and 3 repeat the "x" of position 0 and take their own connectors' prefixes, giving
// c3__x and c1__x. Position 0 also belongs to c1 but keeps the bare name, for only later repeats
// are changed.
TEST(CatalogTest, RenamingKeepsTheFirstOfEachName) {
  std::vector<records::Capability> catalog = {custom("a", "x", "c1"), custom("b", "y", "c2"),
                                              custom("c", "x", "c3"), custom("d", "x", "c1")};
  rename_duplicate_tool_names(catalog);
  EXPECT_EQ(tool_names(catalog), (std::vector<std::string>{"x", "y", "c3__x", "c1__x"}));
}

}  // namespace
}  // namespace korvend::daemon
