// Unsigned arithmetic that saturates at the largest value instead of
// wrapping, for counts and times taken from outside input, where a wrapped
// result would be a small, plausible-looking number. Pure functions; safe
// from any thread.
#pragma once

#include <cstdint>
#include <limits>

namespace korvend {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max()
                                                : product;
}

}  // namespace korvend
