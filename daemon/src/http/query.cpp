#include "daemon/src/http/query.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/text.hpp"

namespace korvend::http {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Bytes that do not form UTF-8 become U+FFFD, as form decoding does.
  return text::utf8_lossy(out);
}

std::optional<std::string> parse_u64(std::string_view text, std::uint64_t& out) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return "cannot parse integer from empty string";
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return "number too large to fit in target type";
    }
    value = value * 10 + digit;
  }
  out = value;
  return std::nullopt;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    pairs.emplace_back(form_decode(key), form_decode(value));
  }
  return pairs;
}

Extracted<std::optional<std::uint64_t>> query_u64(const Request& request, std::string_view key) {
  std::optional<std::string_view> query = request.query();
  if (!query) return std::optional<std::uint64_t>();
  std::optional<std::uint64_t> found;
  for (const auto& [name, value] : query_pairs(*query)) {
    if (name != key) continue;
    if (found) return std::unexpected(query_rejection(fmt::format("duplicate field `{}`", key)));
    std::uint64_t number = 0;
    if (std::optional<std::string> problem = parse_u64(value, number)) {
      return std::unexpected(query_rejection(fmt::format("{}: {}", key, *problem)));
    }
    found = number;
  }
  return found;
}

}  // namespace korvend::http
