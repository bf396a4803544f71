// ToolPlan: one planned tool call as the planner hands it to the runtime,
// the tolerant reader of a tool plan written as JSON in a model's text, and
// the restoring of a capability's own tool name from the safe name the
// model saw.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/error.hpp"
#include "core/src/planner/tool_names.hpp"

namespace korvend::planner {

struct ToolPlan {
  std::string tool_name;                    // never empty
  std::optional<std::string> connector_id;  // only plans read from text carry one
  std::optional<std::string> tool_call_id;  // the model's id of a native call
  nlohmann::json args = nlohmann::json::object();

  bool operator==(const ToolPlan&) const = default;
};

// The text between an opening fence line and the last closing fence,
// trimmed; a text that does not start with a fence is returned as it is.
std::string_view strip_fence(std::string_view text);

// Finds the JSON object in a model's answer (inside a code fence or between
// prose) and reads it as {"tool_name"|"name", "connector_id", "args"},
// optionally wrapped in {"tool_call": ...}. Errors: "tool plan JSON object
// not found", "invalid tool plan JSON" (caused by the reader's error),
// "tool plan missing tool_name".
Result<ToolPlan> parse_tool_plan(std::string_view text);

// The plan with its tool name replaced by the map's value when the map has
// the name as a key.
ToolPlan restore_tool_name(const ToolNameMap& map, ToolPlan plan);

}  // namespace korvend::planner
