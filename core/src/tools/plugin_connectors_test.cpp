/*
 * Checks the path from plugin manifest to capability record, first in pure steps and then against
 * a fake MCP server. The helpers build small manifests, and the tests turn these into connectors
 * before looking at ids, transports, risk and policy. The last test runs the listing coroutine on
 * a runtime, once for a good answer and once for a bad one. Expected values mix raw and sanitised
 * ids on purpose, since the code under test uses both.
 */
#include "core/src/tools/plugin_connectors.hpp"

#include <gtest/gtest.h>

#include "base/src/async/test_support.hpp"
#include "tests/support/fake_mcp_server.hpp"

namespace korvend::tools {
namespace {

using Json = nlohmann::json;
using records::CapabilityRisk;
using records::ExecutionPolicy;

// The name is fixed to "Plug", which the expected fallback description further down relies on.
plugins::PluginManifest plugin(std::string id, std::vector<plugins::McpServerRef> servers,
                               std::vector<plugins::CapabilityRef> capabilities = {}) {
  plugins::PluginManifest manifest;
  manifest.id = std::move(id);
  manifest.name = "Plug";
  manifest.version = "1";
  manifest.mcp_servers = std::move(servers);
  manifest.capabilities = std::move(capabilities);
  return manifest;
}

// Leaves the optional fields at their defaults; tests that need a bearer variable or another
// transport set it afterwards.
plugins::McpServerRef http_server(std::string id, std::string url) {
  plugins::McpServerRef server;
  server.id = std::move(id);
  server.transport = "http";
  server.url = std::move(url);
  return server;
}

// "caf\xC3\xA9" first becomes "caf_" and then loses the trailing underscore. In "a \xC3\xA9 b" the
// space, the two-byte letter and the second space give one underscore each. The four-byte
// character leaves a lone underscore, which is trimmed away, so the fallback name is returned.
TEST(PluginConnectorsTest, SanitizedNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"My Plugin!", "My_Plugin"},    {"__", "plugin"},          {"", "plugin"},
      {"caf\xC3\xA9", "caf"},         {"a \xC3\xA9 b", "a___b"}, {"x.y-z_1", "x_y_z_1"},
      {"\xF0\x9F\x98\x80", "plugin"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(sanitize_tool_name(text), want) << text;
}

// Six server entries go in and three connectors come out, in manifest order; the last three
// entries each fail for a different reason.
TEST(PluginConnectorsTest, ServerEntriesBecomeConnectors) {
  plugins::McpServerRef stdio;
  stdio.id = "local";
  stdio.transport = " STDIO ";
  stdio.command = " node ";
  stdio.args = {" a "};
  // Disabled, yet filled with a network flag and a read path, so the test can tell that these
  // values are dropped and not merely empty.
  stdio.sandbox = plugins::McpSandboxRef{false, true, {"/r"}, {}, {}};
  // Differs from the first entry only in the enabled flag, so any difference between the first two
  // transports comes from that flag.
  plugins::McpServerRef sandboxed = stdio;
  sandboxed.sandbox->enabled = true;
  // The id "__" sanitises to the fallback, which is why the third connector is called
  // "mcp_My_Plugin_plugin".
  plugins::McpServerRef streamable = http_server("__", " http://127.0.0.1:9/mcp ");
  streamable.transport = "Streamable-HTTP";
  streamable.auth_bearer_env = "TOKEN";
  plugins::McpServerRef sse = http_server("sse", "http://x");
  sse.transport = "sse";
  // A url of spaces alone is present but blank after trimming, and so counts as missing.
  plugins::McpServerRef no_url = http_server("none", "  ");
  plugins::McpServerRef no_command = stdio;
  no_command.command.reset();

  plugins::PluginManifest manifest =
      plugin("My Plugin!", {stdio, sandboxed, streamable, sse, no_url, no_command},
             {{"c", "quote", std::nullopt, "read", {}, ""}});
  std::vector<PluginConnector> connectors = plugin_connectors({{manifest, true}});
  // An assertion that stops the test, because the lines below index the three elements.
  ASSERT_EQ(connectors.size(), 3u);
  EXPECT_EQ(connectors[0].id, "mcp_My_Plugin_local");
  EXPECT_EQ(connectors[0].transport,
            mcp::McpServerTransport(mcp::McpStdioServer{"node", {" a "}, std::nullopt}));
  EXPECT_EQ(connectors[1].transport,
            mcp::McpServerTransport(
                mcp::McpStdioServer{"node", {" a "}, mcp::McpStdioSandbox{true, {"/r"}, {}, {}}}));
  EXPECT_EQ(connectors[2].id, "mcp_My_Plugin_plugin");
  EXPECT_EQ(connectors[2].transport,
            mcp::McpServerTransport(mcp::McpHttpServer{"http://127.0.0.1:9/mcp", "TOKEN"}));
  EXPECT_EQ(connectors[2].plugin_id, "My Plugin!");
  // The stored entry must be the untouched one: its url still has the outer spaces and its
  // transport the capitals, while the transport compared above is trimmed.
  EXPECT_EQ(connectors[2].server, streamable);
  EXPECT_EQ(connectors[2].capability_refs, manifest.capabilities);

  EXPECT_TRUE(plugin_connectors({{manifest, false}}).empty());
}

TEST(PluginConnectorsTest, ToolsBecomeCapabilities) {
  // get_quote is listed twice with different kinds; the expected local_ui risk shows that the
  // first entry wins and that its keyword is read despite capitals, spaces and the hyphen.
  plugins::PluginManifest manifest = plugin("My Plugin!", {http_server("__", "http://x")},
                                            {{"a", "get_quote", std::nullopt, " Local-UI ", {}, ""},
                                             {"b", "get_quote", std::nullopt, "read", {}, ""},
                                             {"c", "both", std::nullopt, "write", {}, ""}});
  PluginConnector connector = *mcp_server_to_connector(manifest, manifest.mcp_servers[0]);
  // The first override beats the plugin's "write" entry for the same tool and sets its own policy.
  // The second has no policy, so the one from its keyword stays. The third belongs to another
  // connector id, so "plain" keeps the default risk and policy.
  std::map<std::string, settings::McpToolOverride> overrides = {
      {"mcp_My_Plugin_plugin/both", {"read", ExecutionPolicy::kDeny}},
      {"mcp_My_Plugin_plugin/other", {"Destructive", std::nullopt}},
      {"elsewhere/plain", {"read", std::nullopt}},
  };
  const struct {
    std::string tool;
    CapabilityRisk risk;
    ExecutionPolicy policy;
  } cases[] = {
      {"plain", CapabilityRisk::kTradingDenied, ExecutionPolicy::kConfirm},
      {"get_quote", CapabilityRisk::kLocalUi, ExecutionPolicy::kConfirm},
      {"both", CapabilityRisk::kRead, ExecutionPolicy::kDeny},
      {"other", CapabilityRisk::kDestructive, ExecutionPolicy::kConfirm},
  };
  for (const auto& c : cases) {
    records::Capability cap =
        mcp_tool_capability(connector, {c.tool, "", {{"type", "object"}}}, overrides);
    EXPECT_EQ(cap.risk, c.risk) << c.tool;
    EXPECT_EQ(cap.execution_policy, c.policy) << c.tool;
  }
  records::Capability cap =
      mcp_tool_capability(connector, {"get_quote", "  ", {{"type", "object"}}}, {});
  // Compares the whole serialised record, so an added, missing or renamed key fails the test; key
  // order in the text does not matter. The description uses the raw server id "__", while the
  // capability id uses "plugin".
  EXPECT_EQ(korvend::json::to_value(cap),
            Json::parse(R"({"connector_id":"mcp_My_Plugin_plugin",)"
                        R"("description":"__ MCP tool from plugin Plug",)"
                        R"("execution_class":"connector_owned","execution_policy":"confirm",)"
                        R"("id":"mcp.My_Plugin.plugin.get_quote","risk":"local_ui",)"
                        R"("schema":{"type":"object"},"surface":["mcp","connector"],)"
                        R"("tool_name":"get_quote"})"));
  // Text that is not blank keeps its outer spaces.
  EXPECT_EQ(mcp_tool_capability(connector, {"t", " kept ", nullptr}, {}).description, " kept ");
}

TEST(PluginConnectorsTest, ListingAServersToolsAsCapabilities) {
  korvend::testing::FakeMcpServer server;
  plugins::PluginManifest manifest = plugin("p", {http_server("s", server.url())});
  // The dereference relies on the entry being usable: an http transport with a url that is not
  // blank.
  PluginConnector connector = *mcp_server_to_connector(manifest, manifest.mcp_servers[0]);
  Runtime runtime;
  auto listed = async_test::run_with_deadline(runtime, list_mcp_tool_capabilities({}, connector));
  ASSERT_TRUE(listed) << listed.error().report();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, "mcp.p.s.echo");
  EXPECT_EQ((*listed)[0].description, "Echoes back the input string");

  // One entry without a name fails the whole listing.
  server.enqueue(
      "tools/list",
      korvend::testing::mcp_result_answer(
          korvend::testing::kRequestId,
          {{"tools", {korvend::testing::FakeMcpServer::echo_tool(), {{"title", "x"}}}}}));
  // The queued answer holds a valid echo tool before the nameless one, so this also shows that no
  // partial list is returned.
  auto refused = async_test::run_with_deadline(runtime, list_mcp_tool_capabilities({}, connector));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "MCP tool.name must be a non-empty string");
}

}  // namespace
}  // namespace korvend::tools
