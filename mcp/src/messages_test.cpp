/*
 * Checks the message builders against their exact compact text and the readers against tables of
 * small JSON documents. Ids and tokens are random, so the tests read them back from the built
 * message and check their form, that they differ, and the text around them. The value counter is
 * checked twice, against numbers written in a table and against the events of the real JSON
 * parser.
 */
#include "mcp/src/messages.hpp"

#include <gtest/gtest.h>

#include "base/src/ids.hpp"
#include "base/src/json_writer.hpp"

namespace korvend::mcp {
namespace {

using korvend::json::compact;
using Json = nlohmann::json;

TEST(McpMessagesTest, RequestsAreWrittenWithSortedKeysAndFreshIds) {
  Json list = mcp_request_message("tools/list", std::nullopt);
  // The empty braces become JSON null, not an empty object, hence `"arguments":null` in the
  // expected text below.
  Json call = mcp_request_message("tools/call", Json{{"name", "echo"}, {"arguments", {}}});
  ASSERT_TRUE(is_uuid(list["id"].get<std::string>()));
  EXPECT_NE(list["id"], call["id"]);
  EXPECT_EQ(compact(list), R"({"id":")" + list["id"].get<std::string>() +
                               R"(","jsonrpc":"2.0","method":"tools/list"})");
  // The id comes first in key order, so cutting the text at `"jsonrpc"` drops the random part and
  // leaves a fixed remainder.
  EXPECT_EQ(compact(call).substr(compact(call).find("\"jsonrpc\"")),
            R"("jsonrpc":"2.0","method":"tools/call","params":{"arguments":null,"name":"echo"}})");
  EXPECT_EQ(compact(mcp_initialize_params()),
            R"({"capabilities":{},"clientInfo":{"name":"qz","version":"0.1.0"},)"
            R"("protocolVersion":"2025-11-25"})");
  EXPECT_EQ(compact(mcp_initialized_notification()),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

TEST(McpMessagesTest, EveryToolCallAsksForProgressWithATokenOfItsOwn) {
  Json first = mcp_tool_call_params("echo", {{"message", "hi"}});
  Json second = mcp_tool_call_params("echo", Json::object());
  const std::string token = first["_meta"]["progressToken"];
  ASSERT_TRUE(is_uuid(token));
  EXPECT_NE(second["_meta"]["progressToken"], token);
  EXPECT_EQ(compact(first), R"({"_meta":{"progressToken":")" + token +
                                R"("},"arguments":{"message":"hi"},"name":"echo"})");
  // The params go into a full request because the token is looked up from the message's root,
  // through `params` and `_meta`.
  Json request = mcp_request_message("tools/call", first);
  ASSERT_NE(mcp_request_progress_token(request), nullptr);
  EXPECT_EQ(*mcp_request_progress_token(request), token);
  EXPECT_NE(request["id"], token);
  // The lookup breaks off at a different step in each: no `params`, an empty `_meta`, and a
  // `_meta` that is a number.
  for (const char* without : {R"({"id":"a","method":"tools/list"})",
                              R"({"id":"a","params":{"_meta":{}}})", R"({"params":{"_meta":1}})"}) {
    EXPECT_EQ(mcp_request_progress_token(Json::parse(without)), nullptr) << without;
  }
}

TEST(McpMessagesTest, WhichNotificationsBelongToARequest) {
  const Json token = "t-1";
  const struct {
    const char* message;
    bool with_token;     // belongs to the request that sent "t-1"
    bool without_token;  // belongs to a request that sent none
  } cases[] = {
      {R"({"method":"notifications/progress","params":{"progressToken":"t-1","progress":1}})", true,
       false},
      {R"({"method":"notifications/progress","params":{"progressToken":"t-2","progress":1}})",
       false, false},
      {R"({"method":"notifications/progress","params":{"progressToken":1,"progress":1}})", false,
       false},
      {R"({"method":"notifications/progress","params":{"progress":1}})", false, false},
      {R"({"method":"notifications/progress"})", false, false},
      // Other notifications carry no token and are not tied to one.
      {R"({"method":"notifications/message","params":{"level":"info","data":"x"}})", true, true},
      {R"({"method":"m"})", true, true},
  };
  for (const auto& c : cases) {
    Json message = Json::parse(c.message);
    EXPECT_EQ(mcp_notification_belongs_to(message, &token), c.with_token) << c.message;
    // A request without a token gets no progress notification at all, not even one that carries no
    // token either.
    EXPECT_EQ(mcp_notification_belongs_to(message, nullptr), c.without_token) << c.message;
  }
}

TEST(McpMessagesTest, ResponseCheck) {
  const struct {
    std::string answer;
    std::string error;  // empty: the result below
    // Compared only when `error` is empty; in the failing cases it is a filler.
    Json result;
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
    Result<Json> checked = mcp_check_response("P / s", "tools/list", Json::parse(c.answer));
    // Success is read from the `Result`, not from the value, because a JSON null result is a
    // success too.
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << c.answer << ": " << checked.error().message();
      EXPECT_EQ(*checked, c.result) << c.answer;
    } else {
      ASSERT_FALSE(checked) << c.answer;
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
}

// The values a parsed tree would hold, counted from the text alone.
TEST(McpMessagesTest, JsonValueCount) {
  // Some cases put brackets, commas, colons and an escaped quote inside strings. In the last one
  // the string is a single escaped backslash, so the quote after it does close the string: the
  // array and its two elements make 3.
  const struct {
    const char* text;
    std::size_t values;
  } cases[] = {
      {"", 0},
      {"  7 ", 1},
      {"{}", 1},
      {"[]", 1},
      {"[ ]", 1},
      {"[[]]", 2},
      {"[[],[ ],{}]", 4},
      {R"({"a":1,"b":[1,2,{"c":null}],"d":{}})", 8},
      {R"({"a,b:[c":"]{,:\"}"})", 2},
      {R"(["\\",1])", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcp_json_value_count(c.text, 1000), c.values) << c.text;
    // The empty text is left out because it is not JSON and parsing it would throw.
    if (c.values > 0) {
      std::size_t counted = 0;
      Json parsed = Json::parse(c.text, [&](int, Json::parse_event_t event, Json&) {
        // The parser reports a scalar once as `value` and a container once at its start, so key
        // and end events are not counted.
        counted += event == Json::parse_event_t::value ||
                   event == Json::parse_event_t::object_start ||
                   event == Json::parse_event_t::array_start;
        return true;
      });
      EXPECT_FALSE(parsed.is_discarded()) << c.text;
      EXPECT_EQ(counted, c.values) << c.text;
    }
  }
  // The bracket gives 1, the first element 2, and two commas 3 and 4; 4 is over the limit of 3, so
  // the rest is not read.
  EXPECT_EQ(mcp_json_value_count("[1,2,3,4,5,6]", 3), 4u);
}

}  // namespace
}  // namespace korvend::mcp
