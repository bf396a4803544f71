// Tolerant access to members of JSON values that come from outside (provider
// answers, MCP messages, stored events): a value of the wrong type reads as
// absent, never as an error or an exception. Pure and thread-safe; returned
// pointers point into the argument and live as long as it does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/text.hpp"

namespace korvend::json {

// Whether two values are written alike: the same kinds throughout, the same
// members in the same order, and floats equal bit for bit (nlohmann's
// equality takes 1 and 1.0, or 0.0 and -0.0, as equal, which a writer does
// not write alike).
inline bool written_alike(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !written_alike(*ia, *ib)) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!written_alike(a[i], b[i])) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::number_float: {
      const double x = a.get<double>();
      const double y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

// written_alike of each value of `a` and the value of `b` in its place.
inline bool written_alike(const std::vector<nlohmann::json>& a,
                          const std::vector<nlohmann::json>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!written_alike(a[i], b[i])) return false;
  }
  return true;
}

// The member's value, or nullptr when `value` is no object or lacks the key.
inline const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The member when it is a string, else nullptr.
inline const std::string* string_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* found = member(value, key);
  return found != nullptr && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// The value as an unsigned count when it is a non-negative integer, else
// nothing (also for nullptr).
inline std::optional<std::uint64_t> unsigned_value(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    std::int64_t n = value->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// The text trimmed of Unicode white space, or nothing when absent or blank.
inline std::optional<std::string> non_blank_trimmed(const std::string* s) {
  if (s == nullptr) return std::nullopt;
  std::string_view trimmed = text::trim(*s);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Appends `piece` to the string member `key` of `object` (a streamed
// answer's pieces gathered into one value); a missing or non-string member
// counts as "".
inline void append_to_string_member(nlohmann::json& object, const char* key,
                                    std::string_view piece) {
  nlohmann::json& value = object[key];
  if (!value.is_string()) value = "";
  value.get_ref<std::string&>().append(piece);
}

// A copy of an optional JSON value, null when absent.
inline nlohmann::json value_or_null(const std::optional<nlohmann::json>& value) {
  return value ? *value : nlohmann::json();
}

}  // namespace korvend::json
