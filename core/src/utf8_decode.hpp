// Step-wise UTF-8 decoding that never fails: an ill-formed sequence decodes as
// U+FFFD, one replacement per maximal ill-formed subpart (the Unicode
// recommendation, also what lossy decoders such as WHATWG's produce), so every
// byte string has exactly one reading. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/src/text.hpp"

namespace korvend::core {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct Utf8Step {
  char32_t code_point;  // kReplacementCharacter when !well_formed
  std::size_t length;   // bytes consumed, at least 1
  bool well_formed;
};

// Decodes the scalar value that starts at p; n is the number of bytes left
// (n >= 1).
inline Utf8Step decode_utf8_step(const unsigned char* p, std::size_t n) {
  text::Decoded d = text::decode_utf8(std::string_view(reinterpret_cast<const char*>(p), n));
  return {d.valid ? d.value : kReplacementCharacter, d.length, d.valid};
}

}  // namespace korvend::core
