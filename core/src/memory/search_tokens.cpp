/*
 * Splits UTF-8 text into search tokens in one pass and removes repeats at the end, with ICU
 * supplying lower-casing and character classes. tokenize_search_text sends a decoded character
 * down one of four paths: ASCII letter or digit, CJK, other letter or number, or separator. Words
 * grow until a CJK character or a separator ends them, while a CJK character becomes a token at
 * once.
 */
#include "core/src/memory/search_tokens.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <unordered_set>

#include "base/src/text.hpp"

namespace korvend::core {

namespace {

bool is_cjk(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x3040 && c <= 0x309F) ||
         (c >= 0x30A0 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF);
}

void append_utf8(std::string& out, char32_t c) { text::append_utf8(out, c); }

bool is_alphabetic_or_numeric(char32_t c) {
  UChar32 u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Full lower-case mapping of one character (may be several characters).
std::string lower_char(char32_t c) {
  icu::UnicodeString s(static_cast<UChar32>(c));
  // The root locale keeps the result independent of the machine's language, such as Turkish rules
  // for I.
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::vector<std::string> tokenize_search_text(std::string_view text) {
  std::vector<std::string> tokens;
  std::string word;
  // Zero means the character just before was not CJK, so no pair may be formed with it.
  char32_t prev_cjk = 0;
  auto end_word = [&] {
    if (!word.empty()) tokens.push_back(std::move(word));
    word.clear();
  };
  for (size_t i = 0; i < text.size();) {
    text::Decoded d = text::decode_utf8(text.substr(i));
    // Advancing by at least one byte keeps the loop from stalling when the decoder reports length
    // 0.
    i += d.length > 0 ? d.length : 1;
    // U+FFFD is neither letter nor number, so a bad byte separates words: "x\xffy" gives "x" and
    // "y".
    char32_t c = d.valid ? d.value : U'\uFFFD';
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      word.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      prev_cjk = 0;
    } else if (is_cjk(c)) {
      end_word();
      std::string one;
      append_utf8(one, c);
      tokens.push_back(one);
      if (prev_cjk != 0) {
        std::string pair;
        append_utf8(pair, prev_cjk);
        pair += one;
        tokens.push_back(std::move(pair));
      }
      prev_cjk = c;
    } else if (is_alphabetic_or_numeric(c)) {
      word += lower_char(c);
      prev_cjk = 0;
    } else {
      end_word();
      prev_cjk = 0;
    }
  }
  end_word();
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (std::string& t : tokens) {
    // The set keeps its own copy of the token, so moving the original into the result is fine.
    if (seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace korvend::core
