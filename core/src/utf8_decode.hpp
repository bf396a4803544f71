// Step-wise UTF-8 decoding that never fails: an ill-formed sequence decodes as
// U+FFFD, one replacement per maximal ill-formed subpart (the Unicode
// recommendation, also what lossy decoders such as WHATWG's produce), so every
// byte string has exactly one reading. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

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
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kReplacementCharacter, 1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= n) return {kReplacementCharacter, i, false};
    const unsigned char b = p[i];
    const bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return {kReplacementCharacter, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

}  // namespace korvend::core
