/*
 * Decides whether planned arguments fit a schema and words the failure. check_tool_args picks the
 * path from the schema alone: when is_hand_checked finds only listed keywords, check_by_hand tests
 * the arguments and calls check_property for the declared ones that are present; a single other
 * keyword sends the whole schema to check_with_json_schema. The hand path stops at its first
 * failure, so the order of its tests decides which text the caller sees. On that path a `type`,
 * `enum` or length limit of an unexpected form is skipped, not reported.
 */
#include "core/src/planner/tool_args_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "base/src/json_writer.hpp"
#include "base/src/text.hpp"
#include "core/src/planner/json_schema_check.hpp"

namespace korvend::planner {

namespace {

// A name listed here must also be enforced by check_by_hand: listing alone keeps a schema away
// from the validator, and the keyword would then be silently ignored.
constexpr std::array<std::string_view, 4> kTopLevelKeys = {"type", "required",
                                                           "additionalProperties", "properties"};
// The same bond holds between this list and check_property. Since `description` is in neither
// list, a schema that carries this keyword goes to the validator.
constexpr std::array<std::string_view, 4> kPropertyKeys = {"type", "enum", "minLength",
                                                           "maxLength"};

// An empty object passes, so the schema {} is checked by hand.
template <std::size_t N>
bool only_keys(const nlohmann::json& object, const std::array<std::string_view, N>& allowed) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return false;
  }
  return true;
}

bool is_hand_checked(const nlohmann::json& schema) {
  if (!only_keys(schema, kTopLevelKeys)) return false;
  auto properties = schema.find("properties");
  if (properties == schema.end()) return true;
  // The validator gets this schema and reports it as invalid, which the hand path has no text for.
  if (!properties->is_object()) return false;
  for (const auto& [name, property] : properties->items()) {
    // A property schema that is not an object, such as `true`, does not rule out the hand path;
    // check_by_hand skips it.
    if (property.is_object() && !only_keys(property, kPropertyKeys)) return false;
  }
  return true;
}

bool has_type(const nlohmann::json& value, std::string_view type) {
  if (type == "string") return value.is_string();
  if (type == "number") return value.is_number();
  if (type == "integer") {
    // True for signed and unsigned storage alike, so large unsigned values need no case of their
    // own.
    if (value.is_number_integer()) return true;
    if (!value.is_number_float()) return false;
    double d = value.get<double>();
    // 3.0 counts as an integer and 3.5 does not. Infinity needs the extra test because trunc
    // returns it unchanged.
    return std::isfinite(d) && std::trunc(d) == d;
  }
  if (type == "boolean") return value.is_boolean();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  if (type == "null") return value.is_null();
  return true;  // an unknown type name checks nothing
}

// A limit that is a JSON integer of at least 0; anything else is no limit.
std::optional<std::uint64_t> length_limit(const nlohmann::json& property, const char* key) {
  auto limit = property.find(key);
  if (limit == property.end()) return std::nullopt;
  if (limit->is_number_unsigned()) return limit->get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned, but a schema built in code from a plain
  // int holds a signed one.
  if (limit->is_number_integer() && limit->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(limit->get<std::int64_t>());
  }
  return std::nullopt;
}

// Tests type, then enum, then minLength, then maxLength, and returns the first failure. The caller
// has already passed over null values and property schemas that are not objects.
std::optional<std::string> check_property(const std::string& name, const nlohmann::json& property,
                                          const nlohmann::json& value) {
  if (auto type = property.find("type"); type != property.end() && type->is_string()) {
    const std::string& wanted = type->get_ref<const std::string&>();
    if (!has_type(value, wanted)) {
      return fmt::format("arg '{}': expected type {}, got {}", name, wanted, json_type_name(value));
    }
  }
  if (auto options = property.find("enum"); options != property.end() && options->is_array()) {
    // JSON equality compares numbers by value, so 1.0 matches an option 1.
    if (std::find(options->begin(), options->end(), value) == options->end()) {
      std::string listed;
      for (const nlohmann::json& option : *options) {
        // Only string options appear in the message: with ["buy","sell",1] the text lists [buy,
        // sell], although 1 is accepted too.
        if (!option.is_string()) continue;
        if (!listed.empty()) listed += ", ";
        listed += option.get_ref<const std::string&>();
      }
      return fmt::format("arg '{}': value {} not in enum [{}]", name, json::compact(value), listed);
    }
  }
  if (value.is_string()) {
    // Lengths are in characters, so two characters of three bytes each count as 2, not 6.
    std::size_t length = text::count_chars(value.get_ref<const std::string&>());
    if (auto min = length_limit(property, "minLength"); min && length < *min) {
      return fmt::format("arg '{}': length {} is below minLength {}", name, length, *min);
    }
    if (auto max = length_limit(property, "maxLength"); max && length > *max) {
      return fmt::format("arg '{}': length {} exceeds maxLength {}", name, length, *max);
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_by_hand(const nlohmann::json& schema, const nlohmann::json& args) {
  // A `type` naming anything but object turns the whole check off, required names included. An
  // absent `type`, or one that is not a string, is treated as object.
  if (auto type = schema.find("type");
      type != schema.end() && type->is_string() && *type != "object") {
    return std::nullopt;
  }
  auto required = schema.find("required");
  bool has_required = required != schema.end() && required->is_array();
  if (args.is_null()) {
    // Null stands for a call without arguments, which is fine as long as no name is required.
    if (has_required && !required->empty()) return "args must be an object (received null)";
    return std::nullopt;
  }
  if (!args.is_object()) return fmt::format("args must be an object, got {}", json_type_name(args));

  if (has_required) {
    for (const nlohmann::json& entry : *required) {
      // An entry that is not a string asks for the member with the empty name.
      std::string name = entry.is_string() ? entry.get<std::string>() : std::string();
      // Only presence counts here: {"q":null} satisfies a required q.
      if (!args.contains(name)) return fmt::format("missing required arg '{}'", name);
    }
  }

  auto properties = schema.find("properties");
  bool has_properties = properties != schema.end() && properties->is_object();
  // The number 0 does not equal false in JSON, so only the boolean forbids extras. Without a
  // `properties` object there are no declared names to compare with, and extras pass.
  if (auto extra = schema.find("additionalProperties");
      extra != schema.end() && *extra == false && has_properties) {
    // Object members iterate in ascending byte order of their names.
    for (const auto& [name, value] : args.items()) {
      if (!properties->contains(name)) {
        return fmt::format("unexpected arg '{}' (additionalProperties: false)", name);
      }
    }
  }
  if (has_properties) {
    for (const auto& [name, property] : properties->items()) {
      auto value = args.find(name);
      // A null value is treated like an argument left out, so its type, enum and length go
      // unchecked.
      if (value == args.end() || value->is_null() || !property.is_object()) continue;
      if (auto failure = check_property(name, property, *value)) return failure;
    }
  }
  return std::nullopt;
}

}  // namespace

// Integers and floats share one name, which is why 3.5 for an integer reads "expected type
// integer, got number".
std::string_view json_type_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      break;
  }
  // Binary values only carry 32-bit floats for the writer.
  return "number";
}

std::optional<std::string> check_tool_args(const nlohmann::json& schema,
                                           const nlohmann::json& args) {
  if (!schema.is_object()) return std::nullopt;
  // The arguments play no part in this choice, so one schema keeps one style of error text
  // whatever is sent.
  if (is_hand_checked(schema)) return check_by_hand(schema, args);
  return check_with_json_schema(schema, args);
}

}  // namespace korvend::planner
