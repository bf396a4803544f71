// Tolerant access to members of provider answers: a member of the wrong
// type reads as absent, never as an error.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/text.hpp"

namespace korvend::planner::json_access {

// The member's value, or nullptr when `value` is no object or lacks it.
inline const nlohmann::json* find(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The member when it is a string, else nullptr.
inline const std::string* find_string(const nlohmann::json& value, const char* key) {
  const nlohmann::json* member = find(value, key);
  return member != nullptr && member->is_string() ? &member->get_ref<const std::string&>()
                                                  : nullptr;
}

// The text trimmed, or nullopt when absent or blank.
inline std::optional<std::string> non_blank_trimmed(const std::string* s) {
  if (s == nullptr) return std::nullopt;
  std::string_view trimmed = text::trim(*s);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace korvend::planner::json_access
