/*
 * Checks UTF-8 and builds two quoted forms of a string, one for JSON output and one for messages.
 * All three public functions walk the input by byte index and step over multi-byte sequences by
 * the length the shared decoder reports, so that length must be at least 1 for the loops to end.
 * Ill-formed input makes the check fail, while the quoting functions replace it and carry on.
 */
#include "base/src/json_text.hpp"

#include <cstdint>

#include "base/src/text.hpp"

namespace korvend::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes one UTF-8 sequence at `i` (an ill-formed one consumes its maximal
// prefix that could still have begun a valid one).
text::Decoded decode_at(std::string_view s, std::size_t i) {
  return text::decode_utf8(s.substr(i));
}

// Digits come out lowest first, so they are buffered and then emitted in reverse. Eight slots hold
// any 32-bit value, and min_digits must not exceed 8. For example, 0x1F with min_digits 4 gives
// 001f.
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
    text::Decoded d = decode_at(text, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;  // start of the pending run of bytes copied unchanged
  // Does not move `run`; each caller must reset it past the bytes it replaced, or they would be
  // copied again.
  auto flush = [&](std::size_t end) { out.append(text.substr(run, end - run)); };
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<std::uint8_t>(text[i]);
    if (c >= 0x80) {
      text::Decoded d = decode_at(text, i);
      if (!d.valid) {
        flush(i);
        out += kReplacement;
        run = i + d.length;
      }
      i += d.length;
      continue;
    }
    // 0x7F passes here unescaped, unlike in quote_for_message.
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
  // Copies the tail after the last replacement, or the whole text if nothing was replaced.
  flush(text.size());
  out += '"';
}

std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    text::Decoded d = decode_at(text, i);
    std::string_view bytes = text.substr(i, d.length);
    i += d.length;
    if (!d.valid) {
      out += kReplacement;
      continue;
    }
    char32_t c = d.value;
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
