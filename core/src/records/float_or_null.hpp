// A floating-point value whose JSON form is null when it is NaN or infinite,
// and which reads null back as NaN. Scores, confidences and memory
// importances are written this way, so a record holding a non-finite value
// stays readable instead of making its whole journal fail on the null.
//
// FloatOrNull holds a 64-bit float, F32OrNull a 32-bit one (written in its
// own shortest form). Both convert implicitly from and to their float type;
// plain values.
#pragma once

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/src/json_float.hpp"
#include "base/src/json_record.hpp"

namespace korvend::records {

template <class F>
struct BasicFloatOrNull {
  F value = 0;

  constexpr BasicFloatOrNull() = default;
  constexpr BasicFloatOrNull(F v) : value(v) {}  // NOLINT: implicit by design
  constexpr operator F() const { return value; }
};

using FloatOrNull = BasicFloatOrNull<double>;
using F32OrNull = BasicFloatOrNull<float>;

template <class F>
json::ReadResult<BasicFloatOrNull<F>> json_read(json::Tag<BasicFloatOrNull<F>>, json::Input& in) {
  auto null = in.take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) return BasicFloatOrNull<F>(std::numeric_limits<F>::quiet_NaN());
  auto value = json::read_next<F>(in);
  if (!value) return std::unexpected(std::move(value.error()));
  return BasicFloatOrNull<F>(*value);
}

template <class F>
nlohmann::json json_write(const BasicFloatOrNull<F>& f) {
  if (!std::isfinite(f.value)) return nullptr;
  if constexpr (std::is_same_v<F, float>) {
    return json::f32_value(f.value);
  } else {
    return f.value;
  }
}

}  // namespace korvend::records
