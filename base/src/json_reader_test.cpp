/*
 * Feeds literal JSON texts to parse and checks either the resulting dynamic value or the exact
 * error it gives. The refusal tests loop over tables of inputs and compare the whole message with
 * its line and column, so changing an error's wording or the point where reading stops breaks
 * them. The acceptance tests check the stored number kind, the sign of zero and decoded bytes, and
 * some write the value back with compact to compare it as text. The tests share no state and can
 * run in any order.
 */
#include "base/src/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/src/json_writer.hpp"

namespace korvend::json {
namespace {

// Both members own their text, because nested returns a temporary string that a view in the table
// would outlive.
struct ErrorCase {
  std::string input;
  std::string text;  // message and position
};

// Repeats open, then inner, then close, so depth counts repetitions rather than containers:
// nested(2, "[", "", "]") gives [[]], while an open part holding both a bracket and a brace adds
// two levels each time.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += inner;
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(JsonReaderTest, SyntaxErrorsNameWhereReadingStopped) {
  // Columns count bytes consumed on the current line, so empty input fails at column 0 and a
  // newline starts the count again. Some positions show how far reading got: 1e99999999999 has 13
  // bytes but fails at column 12, before its last exponent digit, and badly encoded UTF-8 is
  // reported after the closing quote. In the last row each level opens with 5 bytes, so the 129th
  // brace is byte 128 * 5 + 1 = 641.
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"[1,2]]", "trailing characters at line 1 column 6"},
      {"{\n\"a\" 1}", "expected `:` at line 2 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e309]", "number out of range at line 1 column 9"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {nested(129, "[", "", "]"), "recursion limit exceeded at line 1 column 129"},
      {nested(129, "{\"a\":", "1", "}"), "recursion limit exceeded at line 1 column 641"},
  };
  for (const auto& c : cases) {
    auto result = parse(c.input);
    // Ends the test at the first input that is wrongly accepted, since the checks below may call
    // error() only on a failed result.
    ASSERT_FALSE(result) << c.input;
    EXPECT_EQ(result.error().text(), c.text) << c.input;
    EXPECT_TRUE(result.error().is_syntax()) << c.input;
  }
}

TEST(JsonReaderTest, NestingUpToTheLimitIsAccepted) {
  EXPECT_TRUE(parse(nested(128, "[", "", "]")));
  EXPECT_TRUE(parse(nested(128, "{\"a\":", "1", "}")));
  // Arrays and objects draw on one shared limit: 64 pairs make 128 containers and pass, while 65
  // pairs make 130 and fail.
  EXPECT_TRUE(parse(nested(64, "[{\"k\":", "null", "}]")));
  EXPECT_FALSE(parse(nested(65, "[{\"k\":", "null", "}]")));
}

// Duplicates count as data errors, not syntax errors. White space after the key is consumed before
// the error is placed, which moves the second case from column 10 to 11. The path names the object
// holding the duplicate, not the key, so it is empty at the root.
TEST(JsonReaderTest, DuplicateKeysAreRefusedAtTheKey) {
  const struct {
    std::string input;
    std::string text;
    std::string path;
  } cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10", ""},
      {R"({"a":1,"a" :2})", "duplicate field `a` at line 1 column 11", ""},
      {R"({"x":[{"a":1,"a":2}]})", "duplicate field `a` at line 1 column 16", "x[0]"},
  };
  for (const auto& c : cases) {
    auto result = parse(c.input);
    ASSERT_FALSE(result) << c.input;
    EXPECT_TRUE(result.error().is_data()) << c.input;
    EXPECT_EQ(result.error().text(), c.text) << c.input;
    EXPECT_EQ(result.error().path(), c.path) << c.input;
  }
}

TEST(JsonReaderTest, IntegersStayExactAcrossBothRanges) {
  auto value = parse("[18446744073709551615, -9223372036854775808, 0, 1.5, -0]");
  ASSERT_TRUE(value) << value.error().text();
  const auto& a = *value;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[0].get<std::uint64_t>(), 18446744073709551615ULL);
  // This is also true of unsigned values, so the exact comparison below is what proves the
  // negative number survived.
  EXPECT_TRUE(a[1].is_number_integer());
  EXPECT_EQ(a[1].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(a[2].is_number_unsigned());
  // -0 has no integer form: it reads as the float -0.0.
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(std::signbit(a[4].get<double>()));
  EXPECT_EQ(compact(a), "[18446744073709551615,-9223372036854775808,0,1.5,-0.0]");
}

// The first two inputs lie just one past the u64 maximum and the i64 minimum. Underflow gives a
// zero, unlike overflow, which is refused, and a zero significand stays zero however large its
// exponent.
TEST(JsonReaderTest, NumbersBeyondIntegersBecomeFloats) {
  const struct {
    std::string input;
    double value;
  } cases[] = {
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"123456789012345678901234567890.5", 123456789012345678901234567890.5},
      {"1E2", 100.0},
      {"0.1", 0.1},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0e99999999999", 0.0},
  };
  for (const auto& c : cases) {
    auto value = parse(c.input);
    ASSERT_TRUE(value) << c.input << ": " << value.error().text();
    ASSERT_TRUE(value->is_number_float()) << c.input;
    EXPECT_EQ(value->get<double>(), c.value) << c.input;
    // Needed because -0.0 == 0.0 holds, so the comparison above would miss a lost sign in -1e-400.
    EXPECT_EQ(std::signbit(value->get<double>()), std::signbit(c.value)) << c.input;
  }
}

TEST(JsonReaderTest, StringsDecodeEscapesAndKeepUtf8) {
  auto value = parse(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00\u0000", "é😀"])");
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_EQ((*value)[0], "a\"\\/\b\f\n\r\t");
  // The explicit length keeps the trailing NUL, where a plain literal would end: 2 bytes for é, 4
  // for the emoji joined from its surrogate pair, and 1 for the NUL.
  EXPECT_EQ((*value)[1], std::string("é😀\0", 7));
  EXPECT_EQ((*value)[2], "é😀");
}

TEST(JsonReaderTest, WhiteSpaceAroundTheValueIsAllowed) {
  auto value = parse(" \t\r\n{ \"a\" : [ 1 , 2 ] }\n ");
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_EQ(compact(*value), R"({"a":[1,2]})");
}

TEST(JsonReaderTest, ErrorConvertsToTheSystemErrorText) {
  auto result = parse("[1,]");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "trailing comma");
  EXPECT_EQ(result.error().line(), 1u);
  EXPECT_EQ(result.error().column(), 4u);
  EXPECT_EQ(result.error().to_error().message(), "trailing comma at line 1 column 4");
  // Formatting the error directly must give the same text as to_error, position included.
  EXPECT_EQ(fmt::format("parse x: {}", result.error()),
            "parse x: trailing comma at line 1 column 4");
}

}  // namespace
}  // namespace korvend::json
