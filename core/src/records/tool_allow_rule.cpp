/*
 * Turns a tool allow rule into a JSON object, either returned alone or appended to the caller's
 * JSON list.
 */
#include "core/src/records/tool_allow_rule.hpp"

namespace korvend::records {

nlohmann::json tool_allow_rule_to_value(const settings::ToolAllowRule& rule) {
  return {{"args_pattern", rule.args_pattern}, {"tool_name", rule.tool_name}};
}

void tool_allow_rule_to_value_list(nlohmann::json& list, const settings::ToolAllowRule& rule) {
  list.push_back(tool_allow_rule_to_value(rule));
}

}  // namespace korvend::records
