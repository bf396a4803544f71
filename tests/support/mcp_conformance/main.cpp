// A small MCP client program for the client scenarios of the MCP conformance
// CLI, which starts a test server per scenario and runs this program with
// the server's URL as its last argument and the scenario's name in
// MCP_CONFORMANCE_SCENARIO. The program makes the server usable, lists its
// tools and calls `add_numbers` when the server offers it. Exit status 0
// when every step succeeded.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/src/async/runtime.hpp"
#include "base/src/json_writer.hpp"
#include "mcp/src/client.hpp"

namespace {

namespace asio = boost::asio;
using korvend::mcp::McpClient;

int report(const korvend::Error& error) {
  std::fprintf(stderr, "%s\n", error.report().c_str());
  return 1;
}

asio::awaitable<int> run(McpClient client) {
  auto ready = co_await korvend::mcp::mcp_ensure_ready(client);
  if (!ready) co_return report(ready.error());
  auto tools = co_await korvend::mcp::mcp_list_tools(client);
  if (!tools) co_return report(tools.error());
  for (const korvend::mcp::McpTool& tool : *tools) {
    std::printf("tool %s\n", tool.name.c_str());
    if (tool.name != "add_numbers") continue;
    nlohmann::json arguments = {{"a", 2}, {"b", 3}};
    auto called = co_await korvend::mcp::mcp_call_tool(client, tool.name, arguments);
    if (!called) co_return report(called.error());
    std::printf("add_numbers %s\n", korvend::json::compact(called->result).c_str());
    if (called->is_error) co_return 1;
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s [options...] <server url>\n", argv[0]);
    return 2;
  }
  const char* scenario = std::getenv("MCP_CONFORMANCE_SCENARIO");
  std::string name = std::string("conformance / ") + (scenario != nullptr ? scenario : "unnamed");
  korvend::Runtime runtime;
  McpClient client =
      korvend::mcp::mcp_client(name, korvend::mcp::McpHttpServer{argv[argc - 1], std::nullopt});
  return runtime.block_on(run(std::move(client)));
}
