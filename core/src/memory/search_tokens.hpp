// Tokens for lexical memory search, and Unicode lower-casing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvend::core {

// Distinct non-empty tokens in first-seen order: ASCII and other alphabetic
// or numeric runs lower-cased into words; each CJK character alone, plus the
// pair with the CJK character right before it.
std::vector<std::string> tokenize_search_text(std::string_view text);

// Full Unicode lower-case mapping of UTF-8 text (ill-formed bytes become
// U+FFFD).
std::string unicode_lower(std::string_view text);

}  // namespace korvend::core
