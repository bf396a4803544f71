// Small UTF-8 text helpers shared by every library.
//
// All functions are pure and thread-safe. Views returned point into the
// argument and live as long as it does. Malformed UTF-8 never crashes: each
// maximal ill-formed subsequence counts as one character, the way a decoder
// that substitutes U+FFFD would see it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvend::text {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// True for characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// The text without Unicode white space at either end.
std::string_view trim(std::string_view text);

// Number of Unicode scalar values.
size_t count_chars(std::string_view text);

// The longest prefix holding at most `max_chars` characters; never splits a
// multi-byte sequence.
std::string_view truncate_chars(std::string_view text, size_t max_chars);

// The longest prefix of at most `max_bytes` bytes that does not end inside a
// multi-byte sequence (the cut moves back over continuation bytes).
std::string_view truncate_bytes(std::string_view text, size_t max_bytes);
// The text kept whole when it holds at most `max_chars` characters, else its
// first `max_chars` characters followed by U+2026 (horizontal ellipsis).
std::string shorten_chars(std::string_view text, size_t max_chars);

// The text with every ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes the character at the start of `bytes` (which must not be empty).
// Returns the character and its length in bytes; an ill-formed sequence
// yields U+FFFD and the length of its maximal ill-formed subpart (at least 1).
// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t c);

struct Decoded {
  char32_t value;
  size_t length;
  bool valid;
};
Decoded decode_utf8(std::string_view bytes);
// The same over raw bytes (n >= 1): `value` is U+FFFD whenever `valid` is
// false.
inline Decoded decode_utf8(const unsigned char* p, size_t n) {
  Decoded d = decode_utf8(std::string_view(reinterpret_cast<const char*>(p), n));
  if (!d.valid) d.value = U'\uFFFD';
  return d;
}

// The value of an ASCII hex digit (either case), or -1.
int hex_digit_value(char c);

// The text with each "%XY" escape replaced by the byte it names; nothing
// when an escape is cut short or holds a non-hex digit. The result may be
// any bytes (callers that need UTF-8 check it).
std::optional<std::string> percent_decode(std::string_view text);

// The pieces of a comma-separated text that are not empty after trimming,
// trimmed, in order.
std::vector<std::string> comma_items(std::string_view text);

bool list_contains_str(const std::vector<std::string>& list, std::string_view text);

}  // namespace korvend::text
