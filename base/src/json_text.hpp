// Text helpers shared by the JSON reader and writer: UTF-8 checks and the two
// ways a string is quoted (as a JSON string literal, and as it is shown inside
// a reading error message).
//
// Free functions over caller-owned buffers; no state, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvend::json {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, no
// values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Appends `text` as a JSON string literal, quotes included: `"` and `\` are
// escaped, control characters become \b \f \n \r \t or \u00xx, `/` and
// non-ASCII text are kept as they are. Bytes that are not UTF-8 are written as
// U+FFFD (one per maximal ill-formed sequence), so the result is always valid.
void append_json_string(std::string& out, std::string_view text);

// The string as reading errors show it: in double quotes, with `\0 \t \r \n \" \\`
// escaped and other control characters as \u{hex}; bad UTF-8 shown as U+FFFD.
std::string quote_for_message(std::string_view text);

}  // namespace korvend::json
