/*
 * Works on UTF-8 text held in byte strings. decode_utf8 is the core: it turns the front of a
 * non-empty string into one character or a malformed piece at least one byte long, and the loops
 * built on it advance by that length, so they finish on any input. Malformed bytes are stepped
 * over, replaced or reported, depending on the function. The functions that return a string_view
 * give a part of the caller's text, which must outlive it. Comma lists and percent-encoded text
 * are taken apart here too.
 */
#include "base/src/text.hpp"

#include <cstdint>

namespace korvend::text {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // For U+20AC the three bytes are 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, which is E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

Decoded decode_utf8(std::string_view bytes) {
  constexpr Decoded kBad{U'\uFFFD', 1, false};
  const auto b0 = static_cast<uint8_t>(bytes[0]);
  if (b0 < 0x80) return {b0, 1, true};

  // Length and the allowed range of the second byte follow the table of
  // well-formed byte sequences; narrowing the second byte's range is what
  // rejects overlong forms, surrogates and values above U+10FFFF.
  size_t length = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t value = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    value = b0 & 0x0F;
    // The narrowed bounds sit at the edges of the ranges: E0 A0 80 is U+0800, ED 9F BF is U+D7FF,
    // F0 90 80 80 is U+10000 and F4 8F BF BF is U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kBad;
  }

  for (size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) return {U'\uFFFD', i, false};
    const auto b = static_cast<uint8_t>(bytes[i]);
    const uint8_t min = i == 1 ? lo : 0x80;
    const uint8_t max = i == 1 ? hi : 0xBF;
    // `i` counts the bytes accepted so far, so the offending byte is not consumed and the next
    // call starts with it: E2 82 41 gives a bad piece of length 2, then "A".
    if (b < min || b > max) return {U'\uFFFD', i, false};
    value = (value << 6) | (b & 0x3F);
  }
  return {value, length, true};
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    // ASCII runs are the common case; skip them without decoding.
    if (static_cast<uint8_t>(bytes[0]) < 0x80) {
      bytes.remove_prefix(1);
      continue;
    }
    Decoded d = decode_utf8(bytes);
    if (!d.valid) return false;
    bytes.remove_prefix(d.length);
  }
  return true;
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Length of the well-formed character that ends at `end`, or 0 when the bytes
// before `end` do not end with one.
size_t last_char_length(std::string_view text, size_t end) {
  size_t start = end;
  // A character is at most four bytes: back up over continuation bytes.
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<uint8_t>(text[start]) & 0xC0) != 0x80) break;
  }
  if (start == end) return 0;
  Decoded d = decode_utf8(text.substr(start, end - start));
  // The character must fill the whole span: for "a" followed by a stray 0x80, decoding from "a"
  // gives length 1 of 2, so the result is 0.
  return d.valid && d.length == end - start ? d.length : 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    Decoded d = decode_utf8(text.substr(begin));
    if (!d.valid || !is_unicode_white_space(d.value)) break;
    begin += d.length;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t len = last_char_length(text, end);
    // Malformed bytes stop the trimming on either side and stay in the result.
    if (len == 0) break;
    if (!is_unicode_white_space(decode_utf8(text.substr(end - len)).value)) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

// A malformed piece counts as one character, in the same steps as utf8_lossy, so the count matches
// that function's output.
size_t count_chars(std::string_view text) {
  size_t n = 0;
  while (!text.empty()) {
    text.remove_prefix(decode_utf8(text).length);
    ++n;
  }
  return n;
}

std::string_view truncate_chars(std::string_view text, size_t max_chars) {
  size_t pos = 0;
  for (size_t n = 0; n < max_chars && pos < text.size(); ++n) {
    pos += decode_utf8(text.substr(pos)).length;
  }
  return text.substr(0, pos);
}

std::string_view truncate_bytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[cut] is the first byte dropped; while it is a continuation byte, the cut would split a
  // character. For "é" (C3 A9) and a limit of 1 the cut moves back to 0.
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string shorten_chars(std::string_view text, size_t max_chars) {
  std::string_view kept = truncate_chars(text, max_chars);
  std::string out(kept);
  // The ellipsis comes on top of `max_chars`: "abcd" with 3 becomes "abc…", four characters.
  if (kept.size() < text.size()) out += "\u2026";
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    Decoded d = decode_utf8(bytes);
    if (d.valid) {
      out.append(bytes.substr(0, d.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    bytes.remove_prefix(d.length);
  }
  return out;
}

std::vector<std::string> comma_items(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    size_t comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    // Items that are empty after trimming are dropped: "a, ,b," gives "a" and "b".
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool list_contains_str(const std::vector<std::string>& list, std::string_view text) {
  for (const auto& item : list) {
    if (item == text) return true;
  }
  return false;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must be present: "%4" fails here, while "%41" gives 4 * 16 + 1 = 65, "A". A "+"
    // stays a "+", and the result may hold any byte, including zero or bytes that are not UTF-8.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_digit_value(text[i + 1]);
    int lo = hex_digit_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace korvend::text
