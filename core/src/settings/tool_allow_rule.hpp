// The answer form of a permission rule of the settings: an object with
// `args_pattern` (null when the rule matches any arguments) and `tool_name`.
//
// Pure functions.
#pragma once

#include <nlohmann/json.hpp>

#include "core/src/settings/settings.hpp"

namespace korvend::settings {

nlohmann::json tool_allow_rule_to_value(const ToolAllowRule& rule);

// Appends the rule's value to `list`, which must be a JSON array (or null,
// which becomes one).
void tool_allow_rule_to_value_list(nlohmann::json& list, const ToolAllowRule& rule);

}  // namespace korvend::settings
