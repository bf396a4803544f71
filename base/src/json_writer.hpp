// The one JSON writer: compact (no spaces, no line breaks) or pretty (two
// spaces per level, `"key": value`, one member or element per line, `{}` and
// `[]` when empty, no newline after the last bracket).
//
// A nlohmann::json value is written with its keys sorted by bytes (the
// dynamic-value order); a nlohmann::ordered_json value in insertion order
// (records written in declaration order, see json_record.hpp). Floats use the
// system form of json_float.hpp, NaN and infinities become null, values made
// with f32_value use the 32-bit form. Strings are escaped as JSON requires and
// never fail: bytes that are not UTF-8 are written as U+FFFD.
//
// Stateless free functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace korvend::json {

std::string compact(const nlohmann::json& value);
std::string compact(const nlohmann::ordered_json& value);
std::string pretty(const nlohmann::json& value);
std::string pretty(const nlohmann::ordered_json& value);

}  // namespace korvend::json
