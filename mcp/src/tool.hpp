// The tools of an MCP server as its "tools/list" answer describes them, and
// the outcome of one "tools/call".
//
// Plain values; the functions are pure and safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"

namespace korvend::mcp {

struct McpTool {
  std::string name;         // as the server wrote it, untrimmed
  std::string description;  // empty when the server gave none (or no string)
  nlohmann::json input_schema;

  bool operator==(const McpTool&) const = default;
};

// One element of a "tools/list" answer: `name` must be a string that is not
// blank ("MCP tool.name must be a non-empty string"); the input schema is
// `inputSchema`, else `input_schema`, whatever its JSON type, else
// {"type":"object"}. The tool takes its members from `element`.
Result<McpTool> parse_mcp_tool(nlohmann::json element);

// The tools of a "tools/list" result: its `tools` member must be an array
// ("MCP tools/list result.tools must be an array"), and one bad element
// fails the whole list. Only this one answer is read (no paging). The tools
// take their members from `result`, so a listing is held once. A listing of
// more than kMaxListedTools tools fails as "MCP tools/list of `<server>`
// offers <n> tools, more than its limit of <limit>".
Result<std::vector<McpTool>> parse_tools_list_result(nlohmann::json result,
                                                     std::string_view server = "MCP server");

// A "tools/call" answer, returned whole, and whether the server marked it
// as failed (`isError` is the JSON boolean true; anything else is not).
struct McpToolCallResult {
  nlohmann::json result;
  bool is_error = false;
};
McpToolCallResult tool_call_result(nlohmann::json result);

}  // namespace korvend::mcp
