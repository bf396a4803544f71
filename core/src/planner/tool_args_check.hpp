// The check of a planned tool call's arguments against the capability's
// input schema, run before the call. Schemas made only of a few common
// keywords are checked by hand with short messages that name the argument;
// any other schema goes to the JSON Schema validator (json_schema_check.hpp).
//
// Pure functions; safe from any thread. Neither input is changed.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvend::planner {

// "null", "boolean", "number", "string", "array" or "object".
std::string_view json_type_name(const nlohmann::json& value);

// nullopt when the arguments pass, else the one error text. A schema that is
// not a JSON object lets every argument pass.
std::optional<std::string> check_tool_args(const nlohmann::json& schema,
                                           const nlohmann::json& args);

}  // namespace korvend::planner
