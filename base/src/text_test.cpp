#include "base/src/text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/src/json_access.hpp"

namespace korvend::text {
namespace {

TEST(TextTest, Utf8Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9t\xC3\xA9", true},     // été
      {"\xE6\x9C\xBA", true},          // 机
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"\xEF\xBB\xBF", true},          // byte-order mark is a valid character
      {std::string("a\0b", 3), true},  // NUL is valid UTF-8
      {"\xC0\x80", false},             // overlong NUL
      {"\xE0\x80\xAF", false},         // overlong '/'
      {"\xED\xA0\x80", false},         // surrogate U+D800
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xE6\x9C", false},  // truncated
      {"\x80", false},      // lone continuation
      {"abc\xFF", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(TextTest, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n abc \r\n", "abc"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},          // NBSP and ideographic space
      {"\xE2\x80\x83x y\xE2\x80\xA8", "x y"},  // em space, line separator
      {"\xC2\x85x", "x"},                      // NEL
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},      // zero-width space is not white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},      // neither is the byte-order mark
      {" \xFF ", "\xFF"},                      // ill-formed bytes stop trimming, never crash
      {"\xA0 ", "\xA0"},                       // a bare continuation byte is not NBSP
      {"x\xC2", "x\xC2"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(TextTest, CountAndTruncateByCharacter) {
  const std::string s = "a\xC3\xA9\xE6\x9C\xBA\xF0\x9F\x98\x80z";  // a é 机 😀 z
  EXPECT_EQ(count_chars(s), 5u);
  EXPECT_EQ(count_chars(""), 0u);
  EXPECT_EQ(truncate_chars(s, 0), "");
  EXPECT_EQ(truncate_chars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(truncate_chars(s, 4), "a\xC3\xA9\xE6\x9C\xBA\xF0\x9F\x98\x80");
  EXPECT_EQ(truncate_chars(s, 99), s);
  // Ill-formed input: each maximal ill-formed subpart counts once.
  EXPECT_EQ(count_chars("\xE6\x9C"
                        "a\xFF"),
            3u);
  EXPECT_EQ(truncate_chars("\xE6\x9C"
                           "ab",
                           1),
            "\xE6\x9C");
}

TEST(TextTest, LossyReplacesEachIllFormedSubpart) {
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated three-byte sequence followed by ASCII: one replacement, ASCII
  // kept.
  EXPECT_EQ(utf8_lossy("\xE6\x9C"
                       "z"),
            "\xEF\xBF\xBDz");
  // A surrogate encoding: the lead byte alone is the maximal subpart, then two
  // strays.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(is_valid_utf8(utf8_lossy("\xC0\x80\xF5\x80")));
}

TEST(HelpersTest, CommaItemsAreTrimmedAndNonEmpty) {
  EXPECT_EQ(comma_items(" a, ,b ,, c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(comma_items("").empty());
  EXPECT_EQ(json::value_or_null(std::nullopt), nlohmann::json());
}

}  // namespace
}  // namespace korvend::text
