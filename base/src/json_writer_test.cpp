/*
 * Checks the exact text the writer produces for numbers, strings, key order and indentation, and
 * that doubles survive a trip through the reader. Number and string cases are tables of value and
 * expected text, run through compact(). The number tables also call the formatting functions
 * directly, so wrong digits can be told apart from a wrong choice of format for the value's type.
 */
#include "base/src/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/src/json_float.hpp"
#include "base/src/json_reader.hpp"

namespace korvend::json {
namespace {

TEST(JsonWriterTest, DoublesUseShortestDigitsInTheSystemForm) {
  // The rows at 1e15 and 1e16, and at 1e-5 and 1e-6, pin where plain notation gives way to an
  // exponent: 1e15 is written with all its digits and 1e16 is not, 1e-5 becomes 0.00001 and 1e-6
  // keeps its exponent.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {123456.0, "123456.0"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e21, "1e21"},
      {-2.5e20, "-2.5e20"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f64(c.value), c.text);
    EXPECT_EQ(compact(nlohmann::json(c.value)), c.text);
  }
}

TEST(JsonWriterTest, FloatsUseTheirOwnDigitsAndThresholds) {
  // The limits differ from those for double: 1e12f is plain and 1e13f has an exponent, while 1e-6f
  // is still 0.000001 and the change comes at 1e-7f.
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},
      {0.3f, "0.3"},
      {1.0f / 3.0f, "0.33333334"},
      {1.0f, "1.0"},
      {-0.0f, "-0.0"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1e-5f, "0.00001"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f32(c.value), c.text);
    EXPECT_EQ(compact(f32_value(c.value)), c.text);
    EXPECT_EQ(compact(f32_value<nlohmann::ordered_json>(c.value)), c.text);
  }
  // The same float widened to a double shows its binary error.
  EXPECT_EQ(compact(nlohmann::json(static_cast<double>(0.1f))), "0.10000000149011612");
  EXPECT_EQ(f32_of(f32_value(0.1f)), 0.1f);
  EXPECT_EQ(f32_of(nlohmann::json(0.1)), std::nullopt);
}

TEST(JsonWriterTest, DoublesRoundTripThroughTheReader) {
  for (double d : {0.1, 1.0 / 3.0, 2.0 / 3.0, 1e300, 4.9e-324, 123456789.123456789, -1e-7}) {
    auto back = parse(compact(nlohmann::json(d)));
    ASSERT_TRUE(back);
    // Exact equality, not a tolerance: the digits written must read back as the very same double,
    // down to the smallest subnormal, 4.9e-324.
    EXPECT_EQ(back->get<double>(), d);
  }
}

TEST(JsonWriterTest, DynamicValuesSortKeysByBytes) {
  // Bytes compare as unsigned: A is 0x41, a is 0x61, z is 0x7a, and the non-ASCII key starts with
  // 0xc3, so it sorts after z.
  nlohmann::json value = {{"z", 1}, {"A", 2}, {"\xc3\xa9", 3}, {"a", {{"y", true}, {"b", false}}}};
  EXPECT_EQ(compact(value), "{\"A\":2,\"a\":{\"b\":false,\"y\":true},\"z\":1,\"\xc3\xa9\":3}");
}

TEST(JsonWriterTest, OrderedValuesKeepInsertionOrder) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["z"] = 1;
  value["a"] = nlohmann::ordered_json::array({nullptr, true});
  value["m"] = "x";
  EXPECT_EQ(compact(value), R"({"z":1,"a":[null,true],"m":"x"})");
}

TEST(JsonWriterTest, PrettyIndentsTwoSpacesWithoutFinalNewline) {
  auto value = parse(R"({"s":"x","b":[1,{"c":[],"d":null}],"a":{},"e":[[]]})");
  ASSERT_TRUE(value);
  EXPECT_EQ(pretty(*value),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": [],\n"
            "      \"d\": null\n"
            "    }\n"
            "  ],\n"
            "  \"e\": [\n"
            "    []\n"
            "  ],\n"
            "  \"s\": \"x\"\n"
            "}");
  EXPECT_EQ(pretty(nlohmann::json::object()), "{}");
  EXPECT_EQ(pretty(nlohmann::json::array()), "[]");
  EXPECT_EQ(pretty(nlohmann::json(5)), "5");
}

TEST(JsonWriterTest, StringsEscapeOnlyWhatJsonRequires) {
  // The explicit length 4 keeps the leading NUL byte, which would otherwise end the string. A
  // truncated sequence such as e2 82 yields one U+FFFD, while ed a0 80, an encoded surrogate,
  // yields three because ed cannot be followed by a0.
  const struct {
    std::string value;
    std::string text;
  } cases[] = {
      {"plain/slash", R"("plain/slash")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      // Bytes that are not UTF-8: one U+FFFD per maximal ill-formed sequence.
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\""},
      {"\xe2\x82x", "\"\xef\xbf\xbdx\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(nlohmann::json(c.value)), c.text);
    nlohmann::json keyed = {{c.value, 1}};
    EXPECT_EQ(compact(keyed), "{" + c.text + ":1}");
  }
}

TEST(JsonWriterTest, NonFiniteNumbersInsideContainersAreNull) {
  // The inner list starts with a number, so it becomes an array and not an object.
  nlohmann::json value = {{"a", std::nan("")}, {"b", {1.0, -INFINITY}}};
  EXPECT_EQ(compact(value), R"({"a":null,"b":[1.0,null]})");
}

}  // namespace
}  // namespace korvend::json
