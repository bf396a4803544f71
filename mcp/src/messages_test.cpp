#include "mcp/src/messages.hpp"

#include <gtest/gtest.h>

#include "base/src/ids.hpp"
#include "base/src/json_writer.hpp"

namespace korvend::mcp {
namespace {

using korvend::json::compact;
using nlohmann::json;

TEST(McpMessagesTest, RequestsAreWrittenWithSortedKeysAndFreshIds) {
  json list = mcp_request_message("tools/list", std::nullopt);
  json call = mcp_request_message("tools/call", json{{"name", "echo"}, {"arguments", {}}});
  ASSERT_TRUE(is_uuid(list["id"].get<std::string>()));
  EXPECT_NE(list["id"], call["id"]);
  EXPECT_EQ(compact(list), R"({"id":")" + list["id"].get<std::string>() +
                               R"(","jsonrpc":"2.0","method":"tools/list"})");
  EXPECT_EQ(compact(call).substr(compact(call).find("\"jsonrpc\"")),
            R"("jsonrpc":"2.0","method":"tools/call","params":{"arguments":null,"name":"echo"}})");
  EXPECT_EQ(compact(mcp_initialize_params()),
            R"({"capabilities":{},"clientInfo":{"name":"qz","version":"0.1.0"},)"
            R"("protocolVersion":"2025-11-25"})");
  EXPECT_EQ(compact(mcp_initialized_notification()),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

TEST(McpMessagesTest, ResponseCheck) {
  const struct {
    std::string answer;
    std::string error;  // empty: the result below
    json result;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":"x","result":{"ok":1}})", "", {{"ok", 1}}},
      {R"({"jsonrpc":"2.0","result":null})", "", nullptr},
      {R"({"id":1,"result":{}})", "MCP response must be JSON-RPC 2.0", nullptr},
      {R"({"jsonrpc":"1.0","result":{}})", "MCP response must be JSON-RPC 2.0", nullptr},
      {R"({"jsonrpc":2.0,"result":{}})", "MCP response must be JSON-RPC 2.0", nullptr},
      {R"([1])", "MCP response must be JSON-RPC 2.0", nullptr},
      {R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"}})",
       "MCP method `tools/list` failed for `P / s`: Method not found", nullptr},
      {R"({"jsonrpc":"2.0","error":null,"result":{}})",
       "MCP method `tools/list` failed for `P / s`: unknown MCP error", nullptr},
      {R"({"jsonrpc":"2.0","error":{"code":1},"result":{}})",
       "MCP method `tools/list` failed for `P / s`: unknown MCP error", nullptr},
      {R"({"jsonrpc":"2.0","id":1})", "MCP response missing result for method `tools/list`",
       nullptr},
  };
  for (const auto& c : cases) {
    Result<json> checked = mcp_check_response("P / s", "tools/list", json::parse(c.answer));
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << c.answer << ": " << checked.error().message();
      EXPECT_EQ(*checked, c.result) << c.answer;
    } else {
      ASSERT_FALSE(checked) << c.answer;
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace korvend::mcp
