// The log target of the MCP client's records.
#pragma once

namespace korvend::mcp {

inline constexpr char kLogTarget[] = "korvend_mcp";

}  // namespace korvend::mcp
