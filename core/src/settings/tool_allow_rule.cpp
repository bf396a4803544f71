/*
 * Builds the JSON value of one permission rule and appends such values to a list by the same
 * conversion.
 */
#include "core/src/settings/tool_allow_rule.hpp"

namespace korvend::settings {

nlohmann::json tool_allow_rule_to_value(const ToolAllowRule& rule) {
  return {{"args_pattern", rule.args_pattern}, {"tool_name", rule.tool_name}};
}

void tool_allow_rule_to_value_list(nlohmann::json& list, const ToolAllowRule& rule) {
  list.push_back(tool_allow_rule_to_value(rule));
}

}  // namespace korvend::settings
