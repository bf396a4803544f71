// ASCII case folding for protocol tokens (styles, auth modes, header names,
// charset labels). Bytes outside A-Z are left as they are, so UTF-8 text
// passes through unchanged. Pure functions; safe from any thread.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace korvend::text {

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

inline std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

}  // namespace korvend::text
