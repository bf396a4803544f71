/*
 * Checks the JSON readers on literal values, with no server or client involved. Single tools run
 * through a table that expects either the parsed tool or a refusal; whole listings and call
 * answers follow case by case. Refusals are compared by exact message, so rewording one in the
 * parser fails here.
 */
#include "mcp/src/tool.hpp"

#include <gtest/gtest.h>

namespace korvend::mcp {
namespace {

using Json = nlohmann::json;

TEST(McpToolTest, ReadsToolEntries) {
  const struct {
    Json element;
    std::optional<McpTool> tool;  // nullopt: refused
  } cases[] = {
      {{{"name", "echo"}, {"description", "Echoes"}, {"inputSchema", {{"type", "object"}}}},
       McpTool{"echo", "Echoes", {{"type", "object"}}}},
      // The name is kept untrimmed; a description that is no string is empty.
      {{{"name", " quote "}, {"description", 5}, {"input_schema", {1, 2}}},
       McpTool{" quote ", "", {1, 2}}},
      {{{"name", "q"}, {"inputSchema", nullptr}, {"input_schema", {{"a", 1}}}},
       McpTool{"q", "", nullptr}},
      {{{"name", "q"}}, McpTool{"q", "", {{"type", "object"}}}},
      {{{"description", "no name"}}, std::nullopt},
      {{{"name", " \t"}}, std::nullopt},
      {{{"name", 7}}, std::nullopt},
      {Json::array({"echo"}), std::nullopt},
  };
  for (const auto& c : cases) {
    // The element is const here and so copied, which leaves it whole for the failure messages
    // below.
    Result<McpTool> tool = parse_mcp_tool(c.element);
    if (c.tool) {
      ASSERT_TRUE(tool) << c.element;
      EXPECT_EQ(*tool, *c.tool) << c.element;
    } else {
      ASSERT_FALSE(tool) << c.element;
      EXPECT_EQ(tool.error().message(), "MCP tool.name must be a non-empty string");
    }
  }
}

TEST(McpToolTest, ToolListsFailWhole) {
  auto tools = parse_tools_list_result({{"tools", {{{"name", "a"}}, {{"name", "b"}}}}});
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->size(), 2u);
  // An object without `tools`, a `tools` of the wrong type, and a result that is no object at all.
  for (const Json& result : {Json::object(), Json{{"tools", Json::object()}}, Json(nullptr)}) {
    auto refused = parse_tools_list_result(result);
    ASSERT_FALSE(refused) << result;
    EXPECT_EQ(refused.error().message(), "MCP tools/list result.tools must be an array");
  }
  // The good first element does not save the list: the second has no `name`, and its error comes
  // back unchanged.
  auto one_bad = parse_tools_list_result({{"tools", {{{"name", "a"}}, {{"title", "b"}}}}});
  ASSERT_FALSE(one_bad);
  EXPECT_EQ(one_bad.error().message(), "MCP tool.name must be a non-empty string");
}

TEST(McpToolTest, OnlyABooleanTrueMarksACallFailed) {
  EXPECT_TRUE(tool_call_result({{"isError", true}}).is_error);
  EXPECT_FALSE(tool_call_result({{"isError", "true"}}).is_error);
  EXPECT_FALSE(tool_call_result({{"isError", 1}}).is_error);
  EXPECT_FALSE(tool_call_result({{"content", Json::array()}}).is_error);
  // A result that is no object skips the lookup and keeps the initial false.
  EXPECT_FALSE(tool_call_result(nullptr).is_error);
}

}  // namespace
}  // namespace korvend::mcp
