// The general path of the tool-argument check: a JSON Schema validator
// (drafts 4, 6 and 7, chosen by "$schema", draft 7 when it names none of
// them). What the check derives of a schema (the guards below, the compiled
// validator) is derived once per schema and kept for its later calls.
//
// Schemas come from MCP servers and plugins and the arguments from a model,
// so both are outside input. Two guards keep the validator from crashing the
// process: a `$ref` must point into the schema itself and must not lead back
// to the same schema without descending into a property or item (the
// validator would recurse without end), and pattern and format checks, whose
// regular-expression matcher recurses once per character, run on a thread
// with a stack sized for the longest string in the arguments (a string too
// long for that is refused with a message instead).
//
// Pure function; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace korvend::planner {

// nullopt when the arguments are valid. Otherwise "invalid schema: {reason}"
// when the schema does not compile, every validation message (its path in
// the arguments, ": ", the validator's text) joined with "; ", or "schema
// validation failed" when the validator gives no message.
std::optional<std::string> check_with_json_schema(const nlohmann::json& schema,
                                                  const nlohmann::json& args);

}  // namespace korvend::planner
