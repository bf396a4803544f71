/*
 * Checks UTF-8 and renders text as double-quoted strings, either with JSON escapes or with a
 * looser set for messages. One decoder judges every non-ASCII sequence and says how many bytes to
 * step over, so the check and both writers agree on what is ill-formed. The check stops at the
 * first such sequence, while the writers put U+FFFD in its place and go on.
 */
#include "base/json_text.hpp"

#include <cstdint>

namespace korvend::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Decoded {
  char32_t code_point;  // meaningful only when `valid`
  std::size_t length;   // bytes consumed: the sequence, or the maximal ill-formed prefix
  bool valid;
};

// Decodes one UTF-8 sequence at `i`. An ill-formed sequence consumes its
// maximal prefix that could still have begun a valid one (at least one byte),
// so that each is replaced by exactly one U+FFFD.
Decoded decode_at(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t cp;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII. The narrowed
  // second-byte ranges below do the same for E0 and F0, keep ED out of the surrogates and stop F4
  // at U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return {0, k, false};
    std::uint8_t b = byte(i + k);
    std::uint8_t min = k == 1 ? lo : 0x80;
    std::uint8_t max = k == 1 ? hi : 0xBF;
    // The offending byte is not consumed, so the next call starts on it: E2 82 41 fails at k = 2
    // with length 2, and 41 is then decoded as "A".
    if (b < min || b > max) return {0, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, k, true};
}

// Digits are produced lowest first and emitted in reverse. `min_digits` must not exceed 8, the
// size of `buf`; 0x1F with a minimum of 4 gives 001f.
void append_hex(std::string& out, char32_t value, int min_digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0 || n < min_digits);
  while (n > 0) out += buf[--n];
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = decode_at(text, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

// `text` must not view `out`, whose buffer may move as it grows.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;  // start of the pending run of bytes copied unchanged
  auto flush = [&](std::size_t end) { out.append(text.substr(run, end - run)); };
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<std::uint8_t>(text[i]);
    if (c >= 0x80) {
      Decoded d = decode_at(text, i);
      if (!d.valid) {
        // Valid multi-byte sequences just stay in the run; only an ill-formed one ends it, and the
        // next run begins after its bytes.
        flush(i);
        out += kReplacement;
        run = i + d.length;
      }
      i += d.length;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u";
        append_hex(out, c, 4);
    }
    run = ++i;
  }
  flush(text.size());
  out += '"';
}

std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    Decoded d = decode_at(text, i);
    std::string_view bytes = text.substr(i, d.length);
    i += d.length;
    if (!d.valid) {
      out += kReplacement;
      continue;
    }
    char32_t c = d.code_point;
    switch (c) {
      case U'\0':
        out += "\\0";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          out += "\\u{";
          append_hex(out, c, 1);
          out += '}';
        } else {
          out += bytes;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace korvend::json
