// The system's one text form of floating-point numbers, and a way to keep a
// 32-bit float inside a dynamic JSON value so that it is written in its own
// (shorter) form.
//
// Stateless free functions; safe from any thread.
#pragma once

#include <bit>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace korvend::json {

// Shortest digits that read back to the same double. Plain decimal with at
// least one fractional digit ("1.0", "0.5", "123456.0") when the decimal
// exponent kk (digits + exponent of the last digit) satisfies -5 < kk <= 16;
// otherwise scientific without `+` or leading zeros ("1e16", "1.5e-7").
// NaN and infinities give "null"; -0.0 gives "-0.0".
std::string format_f64(double value);

// The same for a 32-bit float, with the float's own shortest digits (0.1f is
// "0.1") and the thresholds -6 < kk <= 13.
std::string format_f32(float value);

// Dynamic values hold doubles only, so a 32-bit float is carried as a tagged
// 4-byte binary value; the writer prints it with format_f32 and the value
// reader accepts it wherever a number is expected. Other code that looks at
// such a value should use f32_of.
inline constexpr std::uint64_t kF32Subtype = 0xF32;

template <class J = nlohmann::json>
J f32_value(float value) {
  auto bits = std::bit_cast<std::uint32_t>(value);
  typename J::binary_t::container_type bytes = {
      static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
      static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
  return J::binary(std::move(bytes), kF32Subtype);
}

// The float held by a value made with f32_value; nullopt for anything else.
template <class J>
std::optional<float> f32_of(const J& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bin = value.get_binary();
  if (!bin.has_subtype() || bin.subtype() != kF32Subtype || bin.size() != 4) return std::nullopt;
  std::uint32_t bits =
      static_cast<std::uint32_t>(bin[0]) | static_cast<std::uint32_t>(bin[1]) << 8 |
      static_cast<std::uint32_t>(bin[2]) << 16 | static_cast<std::uint32_t>(bin[3]) << 24;
  return std::bit_cast<float>(bits);
}

}  // namespace korvend::json
