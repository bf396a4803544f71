// A 64-bit float whose JSON form is null when it is NaN or infinite, and
// which reads null back as NaN. Scores and confidences are written this way,
// so a record holding a non-finite value stays readable instead of making
// its whole journal fail on the null.
//
// Converts implicitly from and to double; a plain value.
#pragma once

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/src/json_record.hpp"

namespace korvend::records {

struct FloatOrNull {
  double value = 0.0;

  constexpr FloatOrNull() = default;
  constexpr FloatOrNull(double v) : value(v) {}  // NOLINT: implicit by design
  constexpr operator double() const { return value; }
};

inline json::ReadResult<FloatOrNull> json_read(json::Tag<FloatOrNull>, json::Input& in) {
  auto null = in.take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) return FloatOrNull(std::numeric_limits<double>::quiet_NaN());
  auto value = json::read_next<double>(in);
  if (!value) return std::unexpected(std::move(value.error()));
  return FloatOrNull(*value);
}

inline nlohmann::json json_write(const FloatOrNull& f) {
  if (!std::isfinite(f.value)) return nullptr;
  return f.value;
}

}  // namespace korvend::records
