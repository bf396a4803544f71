// The tool definitions of planner requests in the two wire styles, made from
// the capabilities selected for a request and their ToolNameMap.
//
// `names` must be the map sanitize_planner_tool_names made from the same
// list: the i-th capability is offered under the i-th safe name, so two
// capabilities that share a tool name still get definitions of their own.
// Pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "core/src/planner/tool_names.hpp"
#include "core/src/records/capability.hpp"

namespace korvend::planner {

// [{"type":"function","function":{"name","description","parameters"}}, ...]
// sorted by (connector_id, tool_name, id), bytewise.
nlohmann::json openai_tool_specs(const std::vector<records::Capability>& capabilities,
                                 const ToolNameMap& names);

// [{"name","description","input_schema"}, ...] in list order; the last one
// carries "cache_control": {"type":"ephemeral"}.
nlohmann::json anthropic_tool_specs(const std::vector<records::Capability>& capabilities,
                                    const ToolNameMap& names);

}  // namespace korvend::planner
