// The MCP client against real MCP servers from the npm registry: the
// reference server over Streamable HTTP, and the client scenarios of the MCP
// conformance CLI run against a small driver program built on this client.
#include <gtest/gtest.h>

#include "base/src/async/test_support.hpp"
#include "mcp/src/client.hpp"
#include "tests/support/mcp_peers.hpp"

namespace korvend::mcp {
namespace {

using korvend::testing::EverythingServer;
using korvend::testing::kMcpPeersMissing;
using korvend::testing::mcp_peers_dir;
using korvend::testing::TestChild;
using nlohmann::json;

TEST(McpRealPeersTest, EverythingServerOverStreamableHttp) {
  std::optional<std::filesystem::path> peers = mcp_peers_dir();
  if (!peers) GTEST_SKIP() << kMcpPeersMissing;
  EverythingServer server(*peers);
  ASSERT_TRUE(server.wait_ready()) << server.output();
  Runtime runtime;
  McpClient client = mcp_client("Everything / __", McpHttpServer{server.url(), std::nullopt});

  Result<std::vector<McpTool>> tools =
      async_test::run_with_deadline(runtime, mcp_list_tools(client));
  ASSERT_TRUE(tools) << tools.error().report();
  auto echo = std::find_if(tools->begin(), tools->end(),
                           [](const McpTool& tool) { return tool.name == "echo"; });
  ASSERT_NE(echo, tools->end());
  EXPECT_EQ(echo->description, "Echoes back the input string");
  EXPECT_EQ(echo->input_schema["required"], json::array({"message"}));
  // The server gave a session id, which the client keeps for its life.
  std::optional<std::string> session = client.session_id->get();
  ASSERT_TRUE(session);

  Result<McpToolCallResult> called =
      async_test::run_with_deadline(runtime, mcp_call_tool(client, "echo", {{"message", "hi"}}));
  ASSERT_TRUE(called) << called.error().report();
  EXPECT_EQ(called->result, json::parse(R"({"content":[{"text":"Echo: hi","type":"text"}]})"));
  EXPECT_FALSE(called->is_error);
  EXPECT_EQ(client.session_id->get(), session);

  Result<McpToolCallResult> unknown =
      async_test::run_with_deadline(runtime, mcp_call_tool(client, "nope", json::object()));
  ASSERT_TRUE(unknown) << unknown.error().report();
  EXPECT_TRUE(unknown->is_error);

  Result<McpToolCallResult> no_args =
      async_test::run_with_deadline(runtime, mcp_call_tool(client, "echo", nullptr));
  ASSERT_FALSE(no_args);
  EXPECT_EQ(no_args.error().message(), "MCP tools/call arguments must be an object");

  Result<json> unknown_method =
      async_test::run_with_deadline(runtime, mcp_request(client, "no/such/method", std::nullopt));
  ASSERT_FALSE(unknown_method);
  EXPECT_EQ(unknown_method.error().message(),
            "MCP method `no/such/method` failed for `Everything / __`: Method not found");
}

TEST(McpRealPeersTest, ConformanceClientScenarios) {
  std::optional<std::filesystem::path> peers = mcp_peers_dir();
  if (!peers) GTEST_SKIP() << kMcpPeersMissing;
  std::filesystem::path support = std::filesystem::path(KORVEND_SOURCE_DIR) / "tests" / "support";
  std::string cli =
      (*peers / "@modelcontextprotocol" / "conformance" / "dist" / "index.js").string();
  // The auth, elicitation and SSE-retry scenarios ask for what this client
  // does not build.
  for (std::string scenario : {"initialize", "tools_call"}) {
    TestChild run(TestChild::Options{
        .argv = {"node", "--import", (support / "node20" / "register.mjs").string(), cli, "client",
                 "--command", KORVEND_MCP_CONFORMANCE_CLIENT, "--scenario", scenario},
        .env = {},
        .cwd = {}});
    std::optional<int> status = run.wait_exit(std::chrono::seconds(120));
    ASSERT_TRUE(status) << scenario << " did not finish";
    EXPECT_EQ(*status, 0) << scenario << "\n" << run.stdout_text() << run.stderr_text();
    EXPECT_NE(run.stderr_text().find("OVERALL: PASSED"), std::string::npos) << run.stderr_text();
  }
}

}  // namespace
}  // namespace korvend::mcp
