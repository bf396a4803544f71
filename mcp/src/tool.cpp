/*
 * Turns the JSON of MCP tool listings and call answers into plain structs. A listing passes its
 * shape and size checks first, then its elements go through parse_mcp_tool in order, and the first
 * refused one ends the parse with its error. Arguments are taken by value so that strings and
 * schemas can be moved out of them.
 */
#include "mcp/src/tool.hpp"

#include "base/src/text.hpp"
#include "mcp/src/limits.hpp"

namespace korvend::mcp {

Result<McpTool> parse_mcp_tool(nlohmann::json element) {
  if (!element.is_object()) return fail("MCP tool.name must be a non-empty string");
  auto name = element.find("name");
  if (name == element.end() || !name->is_string() ||
      text::trim(name->get_ref<const std::string&>()).empty()) {
    return fail("MCP tool.name must be a non-empty string");
  }
  McpTool tool;
  tool.name = name->get<std::string>();
  if (auto description = element.find("description");
      description != element.end() && description->is_string()) {
    tool.description = std::move(description->get_ref<std::string&>());
  }
  // Presence alone decides: an `inputSchema` of null is kept as the schema, and `input_schema` is
  // then not consulted.
  if (auto schema = element.find("inputSchema"); schema != element.end()) {
    tool.input_schema = std::move(*schema);
  } else if (auto snake = element.find("input_schema"); snake != element.end()) {
    tool.input_schema = std::move(*snake);
  } else {
    tool.input_schema = {{"type", "object"}};
  }
  return tool;
}

Result<std::vector<McpTool>> parse_tools_list_result(nlohmann::json result,
                                                     std::string_view server) {
  auto tools = result.is_object() ? result.find("tools") : result.end();
  if (tools == result.end() || !tools->is_array()) {
    return fail("MCP tools/list result.tools must be an array");
  }
  // Checked before the reserve, so the server's count never sizes the vector beyond
  // kMaxListedTools.
  if (tools->size() > kMaxListedTools) {
    return failf("MCP tools/list of `{}` offers {} tools, more than its limit of {}", server,
                 tools->size(), kMaxListedTools);
  }
  std::vector<McpTool> parsed;
  parsed.reserve(tools->size());
  for (nlohmann::json& element : *tools) {
    Result<McpTool> tool = parse_mcp_tool(std::move(element));
    if (!tool) return std::unexpected(std::move(tool.error()));
    parsed.push_back(std::move(*tool));
  }
  return parsed;
}

McpToolCallResult tool_call_result(nlohmann::json result) {
  bool is_error = false;
  if (result.is_object()) {
    auto flag = result.find("isError");
    // get<bool> throws on a value that is no boolean, so the type is tested first; "true" and 1
    // give false.
    is_error = flag != result.end() && flag->is_boolean() && flag->get<bool>();
  }
  return {std::move(result), is_error};
}

}  // namespace korvend::mcp
