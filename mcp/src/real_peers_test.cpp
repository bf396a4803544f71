// The MCP client against real MCP servers from the npm registry: the
// reference server over Streamable HTTP and over stdio, the filesystem
// server over stdio (also inside the sandbox program), and the client
// scenarios of the MCP conformance CLI run against a small driver program
// built on this client.
#include <gtest/gtest.h>

#include <fstream>

#include "base/src/async/test_support.hpp"
#include "mcp/src/client.hpp"
#include "mcp/src/sandbox/sandbox_exec.hpp"
#include "tests/support/confinement.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/mcp_peers.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace korvend::mcp {
namespace {

using korvend::testing::EverythingServer;
using korvend::testing::kMcpPeersMissing;
using korvend::testing::mcp_peer_script;
using korvend::testing::mcp_peers_dir;
using korvend::testing::TempDir;
using korvend::testing::TestChild;
using Json = nlohmann::json;

// Looks for the exact name and ignores order and other tools, so a server release that adds tools
// does not break the tests.
bool has_tool(const std::vector<McpTool>& tools, std::string_view name) {
  return std::any_of(tools.begin(), tools.end(),
                     [&](const McpTool& tool) { return tool.name == name; });
}

// The text of the first content item of a tool's result.
std::string first_text(const McpToolCallResult& called) {
  // `value` returns a new object, which the const reference keeps alive until the function ends. A
  // result without `content` gives an empty array and so an empty text.
  const Json& content = called.result.value("content", Json::array());
  return content.empty() ? "" : content[0].value("text", "");
}

TEST(McpRealPeersTest, EverythingServerOverStreamableHttp) {
  std::optional<std::filesystem::path> peers = mcp_peers_dir();
  // Without the installed npm packages there is nothing to talk to, so the test is skipped, not
  // failed.
  if (!peers) GTEST_SKIP() << kMcpPeersMissing;
  // Declared before the runtime and the client, so it is destroyed after them and outlives their
  // use of it.
  EverythingServer server(*peers);
  ASSERT_TRUE(server.wait_ready()) << server.output();
  Runtime runtime;
  McpClient client = mcp_client("Everything / __", McpHttpServer{server.url(), std::nullopt});

  Result<std::vector<McpTool>> tools =
      async_test::run_with_deadline(runtime, mcp_list_tools(client));
  // ASSERT, not EXPECT: the lines below dereference the result, which holds no tools after an
  // error.
  ASSERT_TRUE(tools) << tools.error().report();
  auto echo = std::find_if(tools->begin(), tools->end(),
                           [](const McpTool& tool) { return tool.name == "echo"; });
  ASSERT_NE(echo, tools->end());
  EXPECT_EQ(echo->description, "Echoes back the input string");
  EXPECT_EQ(echo->input_schema["required"], Json::array({"message"}));
  // The server gave a session id, which the client keeps for its life.
  std::optional<std::string> session = client.session_id->get();
  ASSERT_TRUE(session);

  Result<McpToolCallResult> called =
      async_test::run_with_deadline(runtime, mcp_call_tool(client, "echo", {{"message", "hi"}}));
  ASSERT_TRUE(called) << called.error().report();
  EXPECT_EQ(called->result, Json::parse(R"({"content":[{"text":"Echo: hi","type":"text"}]})"));
  EXPECT_FALSE(called->is_error);
  // The id is still the one seen after listing the tools, so the tool call did not replace the
  // session.
  EXPECT_EQ(client.session_id->get(), session);

  Result<McpToolCallResult> unknown =
      async_test::run_with_deadline(runtime, mcp_call_tool(client, "nope", Json::object()));
  // For this server an unknown tool is not a protocol failure: the call succeeds, and the tool's
  // own result carries the error flag.
  ASSERT_TRUE(unknown) << unknown.error().report();
  EXPECT_TRUE(unknown->is_error);

  // A null in place of the arguments is refused with a message of its own, unlike the empty object
  // sent above.
  Result<McpToolCallResult> no_args =
      async_test::run_with_deadline(runtime, mcp_call_tool(client, "echo", nullptr));
  ASSERT_FALSE(no_args);
  EXPECT_EQ(no_args.error().message(), "MCP tools/call arguments must be an object");

  // An unknown method, unlike an unknown tool, does fail the request. The message has the form
  // `mcp_check_response` builds: method, client name, then the server's own text.
  Result<Json> unknown_method =
      async_test::run_with_deadline(runtime, mcp_request(client, "no/such/method", std::nullopt));
  ASSERT_FALSE(unknown_method);
  EXPECT_EQ(unknown_method.error().message(),
            "MCP method `no/such/method` failed for `Everything / __`: Method not found");
}

TEST(McpRealPeersTest, EverythingServerOverStdio) {
  std::optional<std::filesystem::path> peers = mcp_peers_dir();
  if (!peers) GTEST_SKIP() << kMcpPeersMissing;
  Runtime runtime;
  // Over stdio the server is given as a program with its arguments instead of a URL. The last
  // field, which takes a sandbox in a later test, stays empty here.
  McpClient client = mcp_client(
      "Everything / stdio",
      McpStdioServer{
          "node", {mcp_peer_script(*peers, "server-everything"), "stdio"}, std::nullopt});
  Result<std::vector<McpTool>> tools =
      async_test::run_with_deadline(runtime, mcp_list_tools(client));
  ASSERT_TRUE(tools) << tools.error().report();
  EXPECT_TRUE(has_tool(*tools, "echo"));
  Result<McpToolCallResult> called =
      async_test::run_with_deadline(runtime, mcp_call_tool(client, "echo", {{"message", "hi"}}));
  ASSERT_TRUE(called) << called.error().report();
  // The same JSON as over HTTP: the choice of transport does not show in the result.
  EXPECT_EQ(called->result, Json::parse(R"({"content":[{"text":"Echo: hi","type":"text"}]})"));
}

TEST(McpRealPeersTest, FilesystemServerOverStdio) {
  std::optional<std::filesystem::path> peers = mcp_peers_dir();
  if (!peers) GTEST_SKIP() << kMcpPeersMissing;
  // Only `allowed` is named on the server's command line. `elsewhere` holds a real file, so that
  // the failed read below cannot be put down to a missing one.
  TempDir allowed;
  TempDir elsewhere;
  // The temporary stream is destroyed at the end of the statement, which writes the text out and
  // closes the file before the server starts.
  std::ofstream(allowed / "note.txt") << "hello from a file";
  std::ofstream(elsewhere / "secret.txt") << "not for the server";
  Runtime runtime;
  McpClient client = mcp_client(
      "Files / fs",
      McpStdioServer{"node",
                     {mcp_peer_script(*peers, "server-filesystem"), allowed.path().string()},
                     std::nullopt});
  Result<std::vector<McpTool>> tools =
      async_test::run_with_deadline(runtime, mcp_list_tools(client));
  ASSERT_TRUE(tools) << tools.error().report();
  EXPECT_TRUE(has_tool(*tools, "read_text_file"));

  auto read = [&](const std::filesystem::path& path) {
    return async_test::run_with_deadline(
        runtime, mcp_call_tool(client, "read_text_file", {{"path", path.string()}}));
  };
  Result<McpToolCallResult> inside = read(allowed / "note.txt");
  ASSERT_TRUE(inside) << inside.error().report();
  EXPECT_FALSE(inside->is_error);
  EXPECT_EQ(first_text(*inside), "hello from a file");
  Result<McpToolCallResult> outside = read(elsewhere / "secret.txt");
  ASSERT_TRUE(outside) << outside.error().report();
  EXPECT_TRUE(outside->is_error);
  // The prefix tells a refusal by the server's folder check from another read error. The folders
  // listed after it depend on the temporary path and are not compared.
  EXPECT_TRUE(
      first_text(*outside).starts_with("Access denied - path outside allowed directories: "))
      << first_text(*outside);
}

// Through the sandbox program, with each confinement it may use.
class McpRealPeersSandboxTest : public ::testing::TestWithParam<std::string> {};

// The server's own command line allows both folders, so a refused write into B points to the
// sandbox. The write into A comes first and shows that the server works under the same
// confinement.
TEST_P(McpRealPeersSandboxTest, FilesystemServerWritesOnlyWhereItsSandboxAllows) {
  std::optional<std::filesystem::path> peers = mcp_peers_dir();
  if (!peers) GTEST_SKIP() << kMcpPeersMissing;
  // A machine may lack one of the methods; the reason the helper gives then becomes the skip
  // message.
  if (auto why = korvend::testing::confinement_unavailable(GetParam(), true)) GTEST_SKIP() << *why;
  // The variable reaches the sandbox program because `env` names it.
  korvend::testing::ScopedEnv method(sandbox::kMethodsVariable, GetParam());
  TempDir a;
  TempDir b;
  Runtime runtime;
  // The server may write in both folders; its sandbox only in A.
  McpStdioSandbox sandbox{false,
                          {peers->string(), b.path().string()},
                          {a.path().string()},
                          {sandbox::kMethodsVariable}};
  // The command line names A and B alike, while the sandbox above has B in its first path list,
  // beside the peers folder, and A alone in the second.
  McpClient client =
      mcp_client("Files / fs", McpStdioServer{"node",
                                              {mcp_peer_script(*peers, "server-filesystem"),
                                               a.path().string(), b.path().string()},
                                              sandbox});
  auto write = [&](const std::filesystem::path& path) {
    Json args = {{"path", path.string()}, {"content", "written by the server"}};
    return async_test::run_with_deadline(runtime, mcp_call_tool(client, "write_file", args));
  };
  Result<McpToolCallResult> in_a = write(a / "x.txt");
  ASSERT_TRUE(in_a) << in_a.error().report();
  EXPECT_FALSE(in_a->is_error) << first_text(*in_a);
  EXPECT_EQ(korvend::testing::read_file(a / "x.txt"), "written by the server");
  Result<McpToolCallResult> in_b = write(b / "x.txt");
  ASSERT_TRUE(in_b) << in_b.error().report();
  EXPECT_TRUE(in_b->is_error) << first_text(*in_b);
  // The error flag is only the server's word; the missing file shows on disk that nothing was
  // written.
  EXPECT_FALSE(std::filesystem::exists(b / "x.txt"));
}

// The parameter doubles as the suffix of the test's name, where GoogleTest accepts only letters,
// digits and underscores, so a new value must keep to those.
INSTANTIATE_TEST_SUITE_P(Confinements, McpRealPeersSandboxTest,
                         ::testing::Values("bubblewrap", "landlock"),
                         [](const auto& info) { return info.param; });

TEST(McpRealPeersTest, ConformanceClientScenarios) {
  std::optional<std::filesystem::path> peers = mcp_peers_dir();
  if (!peers) GTEST_SKIP() << kMcpPeersMissing;
  std::filesystem::path support = korvend::testing::source_dir() / "tests" / "support";
  std::string cli =
      (*peers / "@modelcontextprotocol" / "conformance" / "dist" / "index.js").string();
  // The auth, elicitation and SSE-retry scenarios ask for what this client
  // does not build.
  for (std::string scenario : {"initialize", "tools_call"}) {
    // Each scenario gets its own process. `--import` makes node load the support module before the
    // CLI, and the program after `--command` is the driver under test.
    TestChild run(TestChild::Options{
        .argv = {"node", "--import", (support / "node20" / "register.mjs").string(), cli, "client",
                 "--command",
                 korvend::testing::required_test_variable("KORVEND_MCP_CONFORMANCE_CLIENT"),
                 "--scenario", scenario},
        .env = {},
        .cwd = {}});
    std::optional<int> status = run.wait_exit(std::chrono::seconds(120));
    // An empty status has to be caught before `*status` is read, and gets a message that names the
    // scenario.
    ASSERT_TRUE(status) << scenario << " did not finish";
    EXPECT_EQ(*status, 0) << scenario << "\n" << run.stdout_text() << run.stderr_text();
    // Asked for beside the exit code, so that a run ending with 0 but without a verdict still
    // fails.
    EXPECT_NE(run.stderr_text().find("OVERALL: PASSED"), std::string::npos) << run.stderr_text();
  }
}

}  // namespace
}  // namespace korvend::mcp
