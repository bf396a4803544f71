/*
 * Turns the query part of a request target into typed, optional parameters. The public query
 * functions hand a parser to one shared template, which walks the decoded pairs, picks out the
 * wanted key and turns a parse failure into a rejection. The integer parsers know nothing of HTTP;
 * they return a bare detail message that the template wraps. Nothing is kept between calls, so the
 * pairs are decoded again for each parameter a route reads.
 */
#include "daemon/src/http/query.hpp"

#include <limits>

#include "base/src/text.hpp"

namespace korvend::http {
namespace {

// Decodes in one pass and never rescans its output, so "%2B" gives a literal '+' while a bare '+'
// gives a space. For a malformed escape such as "%zz" only the '%' is copied here; the characters
// after it take their own turn in the loop.
std::string form_decode(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size(); ++i) {
    char c = piece[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < piece.size() && text::hex_digit_value(piece[i + 1]) >= 0 &&
               text::hex_digit_value(piece[i + 2]) >= 0) {
      out.push_back(static_cast<char>(text::hex_digit_value(piece[i + 1]) * 16 +
                                      text::hex_digit_value(piece[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Repaired over the whole output, since one character may be spread over several escapes, as in
  // "%C3%A9".
  return text::utf8_lossy(out);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    // Pieces are cut before decoding, so an escaped "%26" or "%3D" stays data. Without an '&',
    // substr(0, npos) takes all that is left.
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(form_decode(key), form_decode(value));
  }
  return pairs;
}

Result<std::int64_t> parse_i64(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return fail("invalid digit found in string");
  }
  // Accumulate towards the sign so the smallest value fits.
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    int d = c - '0';
    if (negative) {
      // Division truncates towards zero, so the bound is exactly the smallest value that can still
      // take this digit. For d = 8 it is -922337203685477580, which lets the minimum through; for
      // d = 9 it is -922337203685477579, and the same value is refused.
      if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
        return fail("number too small to fit in target type");
      }
      value = value * 10 - d;
    } else {
      if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
        return fail("number too large to fit in target type");
      }
      value = value * 10 + d;
    }
  }
  return value;
}

Result<std::uint64_t> parse_u64(std::string_view text) {
  // Removed before the empty check, so a lone "+" is reported as an empty string, where parse_i64
  // reports an invalid digit.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return fail("number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  return value;
}

namespace {

// The value under `key`, parsed; refused when the key is given twice or its
// value does not parse.
template <class T, class Parse>
Extracted<std::optional<T>> query_value(const Request& request, std::string_view key, Parse parse) {
  std::optional<T> found;
  std::optional<std::string_view> query = request.query();
  if (!query) return found;
  bool seen = false;
  for (const auto& [k, v] : query_pairs(*query)) {
    if (k != key) continue;
    // Equal values count as duplicates too. A first value that does not parse is reported before a
    // second one is reached.
    if (seen) return std::unexpected(query_rejection("duplicate field `" + k + "`"));
    seen = true;
    Result<T> value = parse(v);
    if (!value) return std::unexpected(query_rejection(value.error().message()));
    found = *value;
  }
  return found;
}

}  // namespace

Extracted<std::optional<std::int64_t>> query_i64(const Request& request, std::string_view key) {
  return query_value<std::int64_t>(request, key, parse_i64);
}

Extracted<std::optional<std::uint64_t>> query_u64(const Request& request, std::string_view key) {
  return query_value<std::uint64_t>(request, key, parse_u64);
}

Extracted<std::optional<std::string>> query_text(const Request& request, std::string_view key) {
  auto as_is = [](const std::string& text) { return Result<std::string>(text); };
  return query_value<std::string>(request, key, as_is);
}

}  // namespace korvend::http
