/*
 * Reads JSON text in one forward pass: the cursor pos_ moves over text_, and the read steps skip
 * white space and decide by the next byte. The container steps share the stack first_, which holds
 * one flag for each container they have open; it tells whether a comma is due and limits the
 * nesting. Failures come back as ReadError values: syntax errors are positioned where they are
 * made, data errors when they pass through locate. read_value is built from the same begin, next
 * and end steps that a typed reader calls, and they must be called in that order.
 */
#include "base/src/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "base/src/json_text.hpp"
#include "base/src/text.hpp"

namespace korvend::json {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Each alternative is converted by itself so that integers stay integers in the dynamic value, and
// 1 and 1.0 remain different kinds.
nlohmann::json number_value(const Number& n) {
  if (auto* u = std::get_if<std::uint64_t>(&n)) return nlohmann::json(*u);
  if (auto* i = std::get_if<std::int64_t>(&n)) return nlohmann::json(*i);
  return nlohmann::json(std::get<double>(n));
}

// Whether the decimal text of a number that did not fit a double (digits,
// optional fraction, optional exponent) is too large rather than too small.
bool magnitude_overflows(std::string_view text) {
  // Works on powers of ten, since the value itself fits no double: digits before the point, minus
  // the zeros ahead of the first non-zero digit, plus the exponent. 1e400 gives 1 - 0 + 400 = 401,
  // too large; 0.001e-400 gives 1 - 3 - 400 = -402, too small.
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  std::size_t e = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view exp = text.substr(e + 1);
    bool negative = !exp.empty() && exp.front() == '-';
    if (!exp.empty() && (exp.front() == '-' || exp.front() == '+')) exp.remove_prefix(1);
    // The cap keeps the sum within 64 bits however many digits the exponent has.
    for (char c : exp) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  // Power of ten just above the leading non-zero digit.
  std::int64_t integer_digits = 0;
  std::int64_t seen = 0;
  std::int64_t lead = -1;
  bool in_fraction = false;
  for (char c : mantissa) {
    if (c == '.') {
      in_fraction = true;
      continue;
    }
    if (lead < 0 && c != '0') lead = seen;
    ++seen;
    if (!in_fraction) ++integer_digits;
  }
  // All digits are zero, so no exponent can make the value large.
  if (lead < 0) return false;
  return integer_digits - lead + exponent > 0;
}

}  // namespace

// The whole text must be one value: after it, finish accepts nothing but white space. An error of
// read_value goes through locate because data errors are made without a position; those of finish
// already have one.
ReadResult<nlohmann::json> parse(std::string_view text) {
  TextReader reader(text);
  auto value = reader.read_value();
  if (!value) return std::unexpected(reader.locate(std::move(value.error())));
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

// ---- positions and errors

ReadError TextReader::error_at(std::string_view message, std::size_t index) const {
  std::string_view before = text_.substr(0, index);
  std::size_t line = 1 + std::count(before.begin(), before.end(), '\n');
  std::size_t last_newline = before.rfind('\n');
  std::size_t column = last_newline == std::string_view::npos ? index : index - last_newline - 1;
  return ReadError::syntax(std::string(message), line, column);
}

// For a byte that was looked at but not consumed: it is counted in, so the column is that of the
// byte itself. The minimum keeps the position inside the text when the input has ended.
ReadError TextReader::peek_error(std::string_view message) const {
  return error_at(message, std::min(pos_ + 1, text_.size()));
}

// An error that has a position keeps it, so one found deep inside is not moved while outer
// containers pass it on. The syntax error made here just carries line and column; the kind,
// message and path of `error` stay as they are.
ReadError TextReader::locate(ReadError error) {
  if (!error.has_position()) {
    ReadError where = error_at("", pos_);
    error.set_position(where.line(), where.column());
  }
  return error;
}

// Returns the next byte as 0 to 255 without consuming it, or -1 at the end of the text. The cast
// to unsigned char keeps the byte 0xFF from being taken for -1 where char is signed.
int TextReader::skip_space() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

ReadStatus TextReader::finish() {
  if (skip_space() >= 0) return std::unexpected(peek_error(kTrailingCharacters));
  return {};
}

// Expects white space to be skipped already. A scalar is read to its end, so that the message can
// name its value and the position falls behind it; a fault inside the scalar, such as `nul`, is
// returned in place of the type error. An array or object is named by its bracket alone and is not
// entered.
ReadError TextReader::peek_invalid_type(std::string_view expected) {
  std::string unexpected;
  int c = at_end() ? -1 : static_cast<unsigned char>(current());
  switch (c) {
    case 'n':
      ++pos_;
      if (auto s = parse_ident("ull"); !s) return s.error();
      unexpected = describe_null();
      break;
    case 't':
      ++pos_;
      if (auto s = parse_ident("rue"); !s) return s.error();
      unexpected = describe_bool(true);
      break;
    case 'f':
      ++pos_;
      if (auto s = parse_ident("alse"); !s) return s.error();
      unexpected = describe_bool(false);
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      bool positive = c != '-';
      if (!positive) ++pos_;
      auto n = parse_integer(positive);
      if (!n) return n.error();
      unexpected = describe_number(*n);
      break;
    }
    case '"': {
      ++pos_;
      std::string s;
      if (auto st = parse_string(s); !st) return st.error();
      unexpected = describe_string(s);
      break;
    }
    case '[':
      unexpected = describe_sequence();
      break;
    case '{':
      unexpected = describe_map();
      break;
    default:
      return peek_error(kExpectedValue);
  }
  return locate(invalid_type(unexpected, expected));
}

// ---- literals and numbers

ReadStatus TextReader::parse_ident(std::string_view rest) {
  // The caller has consumed the first letter. Each byte is consumed before it is compared, so pos_
  // is already past a wrong byte when the error is made.
  for (char expected : rest) {
    if (at_end()) return std::unexpected(error(kEofValue));
    if (text_[pos_++] != expected) return std::unexpected(error(kExpectedIdent));
  }
  return {};
}

// Called on the first digit, after a leading '-' has been consumed.
ReadResult<Number> TextReader::parse_integer(bool positive) {
  // These two members serve the functions below: float_from_text reads the number again from
  // number_start_, sign included, and parse_exponent asks number_nonzero_ whether a huge exponent
  // matters.
  number_start_ = positive ? pos_ : pos_ - 1;
  number_nonzero_ = false;
  if (at_end()) return std::unexpected(error(kEofValue));
  char c = text_[pos_++];
  if (c == '0') {
    // Only one leading zero.
    if (!at_end() && is_digit(current())) return std::unexpected(peek_error(kInvalidNumber));
    return parse_number_tail(positive, 0);
  }
  if (c < '1' || c > '9') return std::unexpected(error(kInvalidNumber));
  number_nonzero_ = true;
  std::uint64_t significand = c - '0';
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  while (!at_end() && is_digit(current())) {
    std::uint64_t digit = current() - '0';
    // Tests for overflow before multiplying. After 1844674407370955161 a digit 5 still fits,
    // giving the largest u64; a digit 6 lowers the limit to 1844674407370955160, and the number
    // goes on as a float. The partial significand can be dropped because the float is converted
    // from the text.
    if (significand > (kMax - digit) / 10) return parse_long_integer();
    ++pos_;
    significand = significand * 10 + digit;
  }
  return parse_number_tail(positive, significand);
}

// A point or an exponent makes the number a float even when its value is whole: 1.0 and 1e2 become
// doubles, 1 stays an integer.
ReadResult<Number> TextReader::parse_number_tail(bool positive, std::uint64_t significand) {
  if (!at_end() && current() == '.') return parse_decimal();
  if (!at_end() && (current() == 'e' || current() == 'E')) return parse_exponent();
  if (positive) return Number(significand);
  // -0 and magnitudes beyond i64 are floats.
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (significand == 0) return Number(-0.0);
  // 2^63 has no positive i64 form, so -9223372036854775808 cannot be made by negating a cast value
  // and is returned as the minimum itself. One further, -9223372036854775809, becomes a double
  // below.
  if (significand == kMinMagnitude) return Number(std::numeric_limits<std::int64_t>::min());
  if (significand < kMinMagnitude) return Number(-static_cast<std::int64_t>(significand));
  return Number(-static_cast<double>(significand));
}

// An integer too long for u64 becomes a float.
ReadResult<Number> TextReader::parse_long_integer() {
  while (!at_end() && is_digit(current())) ++pos_;
  if (!at_end() && current() == '.') return parse_decimal();
  if (!at_end() && (current() == 'e' || current() == 'E')) return parse_exponent();
  return float_from_text();
}

// At least one digit must follow the point, so `1.` and `1.e5` are refused. A non-zero digit sets
// number_nonzero_ here too: 0.5 counts as non-zero, 0.0 does not.
ReadResult<Number> TextReader::parse_decimal() {
  ++pos_;  // '.'
  bool any_digit = false;
  while (!at_end() && is_digit(current())) {
    if (current() != '0') number_nonzero_ = true;
    ++pos_;
    any_digit = true;
  }
  if (!any_digit) {
    return std::unexpected(peek_error(at_end() ? kEofValue : kInvalidNumber));
  }
  if (!at_end() && (current() == 'e' || current() == 'E')) return parse_exponent();
  return float_from_text();
}

ReadResult<Number> TextReader::parse_exponent() {
  ++pos_;  // 'e' or 'E'
  bool positive_exp = true;
  if (!at_end() && (current() == '+' || current() == '-')) positive_exp = text_[pos_++] == '+';
  if (at_end()) return std::unexpected(error(kEofValue));
  char c = text_[pos_++];
  if (!is_digit(c)) return std::unexpected(error(kInvalidNumber));
  // `exp` is counted just to notice an exponent beyond i32; float_from_text takes the exponent
  // from the text again. 1e99999999999 is refused, while 0e99999999999 and 1e-99999999999 read as
  // 0.0.
  std::int32_t exp = c - '0';
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  while (!at_end() && is_digit(current())) {
    std::int32_t digit = text_[pos_++] - '0';
    if (exp > (kMax - digit) / 10) {
      // An exponent beyond i32: too large unless it shrinks the value to zero.
      if (number_nonzero_ && positive_exp) return std::unexpected(error(kNumberOutOfRange));
      while (!at_end() && is_digit(current())) ++pos_;
      return Number(text_[number_start_] == '-' ? -0.0 : 0.0);
    }
    exp = exp * 10 + digit;
  }
  return float_from_text();
}

ReadResult<Number> TextReader::float_from_text() {
  std::string_view number = text_.substr(number_start_, pos_ - number_start_);
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // from_chars reports the same error for a value too large and one too small, so
  // magnitude_overflows tells them apart: 1e400 is refused, 1e-400 reads as 0.0 and -1e-400 as
  // -0.0.
  if (ec == std::errc::result_out_of_range) {
    if (magnitude_overflows(number)) return std::unexpected(error(kNumberOutOfRange));
    return Number(number.front() == '-' ? -0.0 : 0.0);
  }
  if (ec != std::errc() || end != number.data() + number.size()) {
    return std::unexpected(error(kInvalidNumber));  // not reached: the grammar was checked
  }
  return Number(value);
}

// ---- strings

ReadStatus TextReader::parse_string(std::string& out) {
  out.clear();
  // Start of the plain bytes not yet copied; the opening quote is already consumed. They are
  // appended in one piece at an escape or at the closing quote, so for ab\tcd the reader copies
  // ab, lets parse_escape add the tab, and restarts the run at c.
  std::size_t run = pos_;
  for (;;) {
    while (!at_end()) {
      auto c = static_cast<unsigned char>(current());
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (at_end()) return std::unexpected(error(kEofString));
    char c = current();
    if (c == '"') {
      out.append(text_.substr(run, pos_ - run));
      ++pos_;
      // Checked once over the whole decoded text. The scan above can go byte by byte because the
      // bytes of a multi-byte UTF-8 character are all 0x80 or higher and so never look like a
      // quote, a backslash or a control character.
      if (!is_valid_utf8(out)) return std::unexpected(error(kInvalidCodePoint));
      return {};
    }
    if (c == '\\') {
      out.append(text_.substr(run, pos_ - run));
      ++pos_;
      if (auto s = parse_escape(out); !s) return s;
      run = pos_;
      continue;
    }
    ++pos_;
    return std::unexpected(error(kControlCharacter));
  }
}

ReadResult<std::uint16_t> TextReader::decode_hex_escape() {
  // With fewer than four bytes left the text counts as cut off, and pos_ moves to its end.
  if (pos_ + 4 > text_.size()) {
    pos_ = text_.size();
    return std::unexpected(error(kEofString));
  }
  std::uint16_t n = 0;
  for (int i = 0; i < 4; ++i) {
    int v = text::hex_digit_value(text_[pos_++]);
    if (v < 0) return std::unexpected(error(kInvalidEscape));
    // Each digit moves the earlier ones up by four bits: 00e9 gives 0, 0, 0xE and then 0xE9.
    n = static_cast<std::uint16_t>((n << 4) | v);
  }
  return n;
}

// After the backslash.
ReadStatus TextReader::parse_escape(std::string& out) {
  if (at_end()) return std::unexpected(error(kEofString));
  switch (text_[pos_++]) {
    case '"':
      out += '"';
      return {};
    case '\\':
      out += '\\';
      return {};
    case '/':
      out += '/';
      return {};
    case 'b':
      out += '\b';
      return {};
    case 'f':
      out += '\f';
      return {};
    case 'n':
      out += '\n';
      return {};
    case 'r':
      out += '\r';
      return {};
    case 't':
      out += '\t';
      return {};
    case 'u':
      break;
    default:
      return std::unexpected(error(kInvalidEscape));
  }
  auto first = decode_hex_escape();
  if (!first) return std::unexpected(first.error());
  std::uint16_t n1 = *first;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return std::unexpected(error(kLoneSurrogate));
  // Outside the surrogate range the four digits are the code point itself.
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    text::append_utf8(out, n1);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (at_end()) return std::unexpected(error(kEofString));
    if (text_[pos_++] != expected) return std::unexpected(error(kUnexpectedEndOfHex));
  }
  auto second = decode_hex_escape();
  if (!second) return std::unexpected(second.error());
  std::uint16_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error(kLoneSurrogate));
  text::append_utf8(out, ((static_cast<char32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return {};
}

// ---- scalars

ReadResult<Kind> TextReader::peek() {
  // The first byte alone decides the kind, so a misspelt `tru` counts as a bool here and fails
  // when it is read. White space before the value is consumed, the value is not.
  int c = skip_space();
  switch (c) {
    case -1:
      return std::unexpected(peek_error(kEofValue));
    case 'n':
      return Kind::kNull;
    case 't':
    case 'f':
      return Kind::kBool;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Kind::kNumber;
    case '"':
      return Kind::kString;
    case '[':
      return Kind::kArray;
    case '{':
      return Kind::kObject;
    default:
      return std::unexpected(peek_error(kExpectedValue));
  }
}

ReadResult<bool> TextReader::take_null() {
  // The end of the input also gives false and is left for the next read to report. Once an `n` is
  // seen the word must be null, so `nul` is an error and not false.
  if (skip_space() != 'n') return false;
  ++pos_;
  if (auto s = parse_ident("ull"); !s) return std::unexpected(s.error());
  return true;
}

ReadResult<bool> TextReader::read_bool(std::string_view expected) {
  int c = skip_space();
  if (c < 0) return std::unexpected(peek_error(kEofValue));
  if (c != 't' && c != 'f') return std::unexpected(peek_invalid_type(expected));
  ++pos_;
  if (auto s = parse_ident(c == 't' ? "rue" : "alse"); !s) return std::unexpected(s.error());
  return c == 't';
}

ReadResult<Number> TextReader::read_number(std::string_view expected) {
  int c = skip_space();
  if (c < 0) return std::unexpected(peek_error(kEofValue));
  // The sign is consumed here because parse_integer starts on the first digit; told that the
  // number is negative, it steps back one byte for number_start_.
  if (c == '-') {
    ++pos_;
    return parse_integer(false);
  }
  if (is_digit(static_cast<char>(c))) return parse_integer(true);
  return std::unexpected(peek_invalid_type(expected));
}

ReadResult<std::string> TextReader::read_string(std::string_view expected) {
  int c = skip_space();
  if (c < 0) return std::unexpected(peek_error(kEofValue));
  if (c != '"') return std::unexpected(peek_invalid_type(expected));
  ++pos_;
  std::string out;
  if (auto s = parse_string(out); !s) return std::unexpected(s.error());
  return out;
}

// Calls itself for each nested value. The depth limit in enter_container bounds that recursion, so
// input nested too deeply ends in an error.
ReadResult<nlohmann::json> TextReader::read_value() {
  int c = skip_space();
  switch (c) {
    case -1:
      return std::unexpected(peek_error(kEofValue));
    case 'n':
    case 't':
    case 'f': {
      ++pos_;
      std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
      if (auto s = parse_ident(rest); !s) return std::unexpected(s.error());
      if (c == 'n') return nlohmann::json(nullptr);
      return nlohmann::json(c == 't');
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      // The switch has settled the type already, so the empty expectation text never reaches a
      // message. The same holds for the string, array and object calls below.
      auto n = read_number("");
      if (!n) return std::unexpected(n.error());
      return number_value(*n);
    }
    case '"': {
      auto s = read_string("");
      if (!s) return std::unexpected(s.error());
      return nlohmann::json(std::move(*s));
    }
    case '[': {
      if (auto s = begin_array(""); !s) return std::unexpected(s.error());
      nlohmann::json out = nlohmann::json::array();
      for (std::size_t i = 0;; ++i) {
        auto more = next_element();
        // Once begin_array has succeeded, a failure inside must leave through abandon_array, or
        // the array's flag would stay on first_.
        if (!more) return std::unexpected(abandon_array(std::move(more.error())));
        if (!*more) break;
        auto v = read_value();
        if (!v) {
          // The path grows from the inside out as the error returns. For {"a":[1,x]} the failing
          // element adds [1] here, and the object case then puts a in front, giving a[1].
          v.error().prepend_index(i);
          return std::unexpected(abandon_array(std::move(v.error())));
        }
        out.push_back(std::move(*v));
      }
      if (auto s = end_array(); !s) return std::unexpected(s.error());
      return out;
    }
    case '{': {
      if (auto s = begin_object(""); !s) return std::unexpected(s.error());
      nlohmann::json out = nlohmann::json::object();
      for (;;) {
        auto key = next_key();
        if (!key) return std::unexpected(abandon_object(std::move(key.error())));
        if (!*key) break;
        // Tested before the value is read. Without this, emplace below would keep the first value
        // and silently drop the second.
        if (out.contains(**key)) return std::unexpected(abandon_object(duplicate_field(**key)));
        if (auto s = enter_value(); !s) return std::unexpected(abandon_object(s.error()));
        auto v = read_value();
        if (!v) {
          v.error().prepend_key(**key);
          return std::unexpected(abandon_object(std::move(v.error())));
        }
        out.emplace(std::move(**key), std::move(*v));
      }
      if (auto s = end_object(); !s) return std::unexpected(s.error());
      return out;
    }
    default:
      return std::unexpected(peek_error(kExpectedValue));
  }
}

// ---- skipping: checks the syntax only, without building anything

ReadStatus TextReader::ignore_integer() {
  // The sign is already consumed. The grammar is that of parse_integer but nothing is converted,
  // so 1e999 passes here although read_number refuses it as out of range. At the end of the text
  // the NUL falls through to the invalid number branch.
  char c = at_end() ? '\0' : text_[pos_++];
  if (c == '0') {
    if (!at_end() && is_digit(current())) return std::unexpected(peek_error(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (!at_end() && is_digit(current())) ++pos_;
  } else {
    return std::unexpected(error(kInvalidNumber));
  }
  if (!at_end() && current() == '.') {
    ++pos_;
    bool any_digit = false;
    while (!at_end() && is_digit(current())) {
      ++pos_;
      any_digit = true;
    }
    if (!any_digit) return std::unexpected(peek_error(kInvalidNumber));
  }
  if (!at_end() && (current() == 'e' || current() == 'E')) return ignore_exponent();
  return {};
}

ReadStatus TextReader::ignore_exponent() {
  ++pos_;
  if (!at_end() && (current() == '+' || current() == '-')) ++pos_;
  char c = at_end() ? '\0' : text_[pos_++];
  if (!is_digit(c)) return std::unexpected(error(kInvalidNumber));
  while (!at_end() && is_digit(current())) ++pos_;
  return {};
}

ReadStatus TextReader::ignore_string() {
  for (;;) {
    while (!at_end()) {
      auto c = static_cast<unsigned char>(current());
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (at_end()) return std::unexpected(error(kEofString));
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c != '\\') return std::unexpected(error(kControlCharacter));
    // The byte after a backslash is consumed along with it, so an escaped quote does not end the
    // string.
    ++pos_;
    if (at_end()) return std::unexpected(error(kEofString));
    switch (text_[pos_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        if (auto h = decode_hex_escape(); !h) return std::unexpected(h.error());
        break;
      default:
        return std::unexpected(error(kInvalidEscape));
    }
  }
}

// Loops over nested containers in place of recursing. For [1,[]] the outer bracket opens, 1 is
// checked, the comma leads to the next value, the inner pair opens and closes, and the last
// bracket empties the stack and ends the skip. Duplicate keys are not looked for.
ReadStatus TextReader::skip_value() {
  std::vector<char> open;  // brackets of the containers entered while skipping
  for (;;) {
    // A value.
    int c = skip_space();
    bool opened = false;
    switch (c) {
      case -1:
        return std::unexpected(peek_error(kEofValue));
      case 'n':
      case 't':
      case 'f': {
        ++pos_;
        std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
        if (auto s = parse_ident(rest); !s) return s;
        break;
      }
      case '-':
        ++pos_;
        [[fallthrough]];
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (auto s = ignore_integer(); !s) return s;
        break;
      case '"':
        ++pos_;
        if (auto s = ignore_string(); !s) return s;
        break;
      case '[':
      case '{':
        // Containers entered here are not pushed on first_, so both sizes are added to keep the
        // same limit as enter_container.
        if (first_.size() + open.size() >= kMaxDepth) {
          return std::unexpected(peek_error(kRecursionLimit));
        }
        ++pos_;
        open.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        return std::unexpected(peek_error(kExpectedValue));
    }
    // Then the separators and closing brackets up to the next value.
    bool accept_comma = !opened;
    // Closes as many containers as end at this point; with none open, the skipped value is
    // complete. accept_comma is false right after an opening bracket, where a closing bracket or a
    // first member may follow but no comma.
    for (;;) {
      if (open.empty()) return {};
      char frame = open.back();
      int d = skip_space();
      if (d == ',' && accept_comma) {
        ++pos_;
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        ++pos_;
        open.pop_back();
        accept_comma = true;
        continue;
      }
      if (d < 0) return std::unexpected(peek_error(frame == '[' ? kEofList : kEofObject));
      if (accept_comma) {
        return std::unexpected(
            peek_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
      }
      // Reached just after an opening bracket that is not closed at once: the next byte has to
      // begin the first element or key.
      break;
    }
    // An object's key and colon are checked here, so that the outer loop starts on a value in both
    // kinds of container. It also refuses {"a":1,}, since the bracket after the comma is no quote.
    if (open.back() == '{') {
      int d = skip_space();
      if (d < 0) return std::unexpected(peek_error(kEofObject));
      if (d != '"') return std::unexpected(peek_error(kKeyMustBeString));
      ++pos_;
      if (auto s = ignore_string(); !s) return s;
      d = skip_space();
      if (d < 0) return std::unexpected(peek_error(kEofObject));
      if (d != ':') return std::unexpected(peek_error(kExpectedColon));
      ++pos_;
    }
  }
}

// ---- enums

ReadResult<std::size_t> TextReader::read_enum(std::span<const std::string_view> names) {
  // The comparison is exact, case included. An unknown name has been read by then, so its error is
  // positioned behind it.
  auto match = [&](const std::string& name) -> ReadResult<std::size_t> {
    auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) return std::unexpected(locate(unknown_variant(name, names)));
    return static_cast<std::size_t>(it - names.begin());
  };
  int c = skip_space();
  if (c < 0) return std::unexpected(peek_error(kEofValue));
  if (c == '"') {
    auto name = read_string("variant identifier");
    if (!name) return std::unexpected(name.error());
    return match(*name);
  }
  // Any other value is the wrong type for the field, as for any other
  // field, not a fault of the JSON text.
  if (c != '{') return std::unexpected(peek_invalid_type("string or map"));

  // {"name": null}
  if (first_.size() >= kMaxDepth) return std::unexpected(peek_error(kRecursionLimit));
  // This object is read by hand and pushes nothing on first_, so the returns below have no flag to
  // pop. The depth test above still counts it as one level.
  ++pos_;
  if (skip_space() == '}')
    return std::unexpected(locate(invalid_value(describe_map(), "map with a single key")));
  auto name = read_string("variant identifier");
  if (!name) return std::unexpected(name.error());
  auto index = match(*name);
  if (!index) return index;
  int d = skip_space();
  if (d < 0) return std::unexpected(peek_error(kEofObject));
  if (d != ':') return std::unexpected(peek_error(kExpectedColon));
  ++pos_;
  d = skip_space();
  if (d < 0) return std::unexpected(peek_error(kEofValue));
  if (d != 'n') return std::unexpected(peek_invalid_type("unit"));
  ++pos_;
  if (auto s = parse_ident("ull"); !s) return std::unexpected(s.error());
  d = skip_space();
  if (d == '}') {
    ++pos_;
    return index;
  }
  // A second member is well-formed JSON of the wrong shape and so a data error; other bytes in
  // this place are syntax errors.
  if (d == ',')
    return std::unexpected(locate(invalid_value(describe_map(), "map with a single key")));
  return std::unexpected(error(d < 0 ? kEofObject : kExpectedValue));
}

// ---- containers

ReadStatus TextReader::enter_container() {
  // Tested before the bracket is consumed and before the push, so a refused container leaves
  // first_ unchanged and must not be abandoned.
  if (first_.size() >= kMaxDepth) return std::unexpected(peek_error(kRecursionLimit));
  ++pos_;
  // True means that nothing has been read in this container yet. next_key and next_element clear
  // it, and from then on they demand a comma.
  first_.push_back(true);
  return {};
}

void TextReader::leave_container() {
  // The test keeps a surplus end or abandon call from popping an empty stack.
  if (!first_.empty()) first_.pop_back();
}

ReadStatus TextReader::begin_object(std::string_view expected) {
  int c = skip_space();
  if (c < 0) return std::unexpected(peek_error(kEofValue));
  if (c != '{') return std::unexpected(peek_invalid_type(expected));
  return enter_container();
}

ReadResult<std::optional<std::string>> TextReader::next_key() {
  int c = skip_space();
  if (c < 0) return std::unexpected(peek_error(kEofObject));
  // The bracket is left for end_object to consume.
  if (c == '}') return std::nullopt;
  // For {"a":1,"b":2} the first call finds the flag set, clears it and reads a; the second finds
  // it clear, so it must take the comma before reading b. A comma right after the opening bracket
  // stays unconsumed and is refused as a key.
  if (c == ',' && !first_.back()) {
    ++pos_;
    c = skip_space();
  } else if (first_.back()) {
    first_.back() = false;
  } else {
    return std::unexpected(peek_error(kExpectedObjectCommaOrEnd));
  }
  if (c == '"') {
    ++pos_;
    std::string key;
    if (auto s = parse_string(key); !s) return std::unexpected(s.error());
    return key;
  }
  // A closing bracket can be met here only after a comma, as in {"a":1,}, because one without a
  // comma has returned above.
  if (c == '}') return std::unexpected(peek_error(kTrailingComma));
  if (c < 0) return std::unexpected(peek_error(kEofValue));
  return std::unexpected(peek_error(kKeyMustBeString));
}

ReadStatus TextReader::enter_value() {
  // Consumes the colon that next_key leaves behind; a value read without this step would start on
  // the colon and fail.
  int c = skip_space();
  if (c == ':') {
    ++pos_;
    return {};
  }
  return std::unexpected(peek_error(c < 0 ? kEofObject : kExpectedColon));
}

ReadStatus TextReader::end_object() {
  // Popped before the bracket is checked, so a failed call has closed the level too. Calling
  // abandon_object after it would pop the flag of the enclosing container.
  leave_container();
  int c = skip_space();
  if (c == '}') {
    ++pos_;
    return {};
  }
  if (c == ',') return std::unexpected(peek_error(kTrailingComma));
  return std::unexpected(peek_error(c < 0 ? kEofObject : kTrailingCharacters));
}

ReadStatus TextReader::begin_array(std::string_view expected) {
  int c = skip_space();
  if (c < 0) return std::unexpected(peek_error(kEofValue));
  if (c != '[') return std::unexpected(peek_invalid_type(expected));
  return enter_container();
}

ReadResult<bool> TextReader::next_element() {
  int c = skip_space();
  if (c < 0) return std::unexpected(peek_error(kEofList));
  // As with objects, the closing bracket is left for end_array. When true is returned, the comma
  // is consumed and pos_ is on the first byte after any white space.
  if (c == ']') return false;
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (c != ',') return std::unexpected(peek_error(kExpectedListCommaOrEnd));
  ++pos_;
  c = skip_space();
  if (c == ']') return std::unexpected(peek_error(kTrailingComma));
  if (c < 0) return std::unexpected(peek_error(kEofValue));
  return true;
}

ReadStatus TextReader::end_array() {
  leave_container();
  int c = skip_space();
  if (c == ']') {
    ++pos_;
    return {};
  }
  // Met when the caller stops before the array ends. The comma is consumed to see what follows:
  // with one element read, [1,2] gives trailing characters and [1,] a trailing comma.
  if (c == ',') {
    ++pos_;
    return std::unexpected(peek_error(skip_space() == ']' ? kTrailingComma : kTrailingCharacters));
  }
  return std::unexpected(peek_error(c < 0 ? kEofList : kTrailingCharacters));
}

// Closing the container is attempted as on success, so that an error found
// inside it is positioned after its closing bracket when one follows.
ReadError TextReader::abandon(ReadError error, bool object) {
  // The result is dropped because the error found first is the one to report; the call is made to
  // pop the flag and to move past the bracket.
  if (object) {
    (void)end_object();
  } else {
    (void)end_array();
  }
  // Has to come after the closing attempt, since locate uses pos_ as it then stands.
  return locate(std::move(error));
}

ReadError TextReader::abandon_object(ReadError error) { return abandon(std::move(error), true); }

ReadError TextReader::abandon_array(ReadError error) { return abandon(std::move(error), false); }

}  // namespace korvend::json
