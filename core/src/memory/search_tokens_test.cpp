/*
 * Checks tokenize_search_text against a table of inputs with exact, ordered token lists, and
 * unicode_lower on one mixed string.
 */
#include "core/src/memory/search_tokens.hpp"

#include <gtest/gtest.h>

namespace korvend::core {
namespace {

TEST(SearchTokensTest, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"Hello, World! hello", {"hello", "world"}},
      {"Route66-north", {"route66", "north"}},
      {"机器学习", {"机", "器", "机器", "学", "器学", "习", "学习"}},
      {"止损纪律", {"止", "损", "止损", "纪", "损纪", "律", "纪律"}},
      {"Breakout  strategy!", {"breakout", "strategy"}},
      {"AI投资", {"ai", "投", "资", "投资"}},
      {"投 资", {"投", "资"}},
      {"Ärger über", {"ärger", "über"}},
      {"İ", {"i\xCC\x87"}},
      {"", {}},
      {"?! ...", {}},
      {"x\xff"
       "y",
       {"x", "y"}},
      {"½ off", {"½", "off"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize_search_text(c.text), c.tokens) << c.text;
  auto jp = tokenize_search_text("日本語テキスト");
  // The pair joins a kanji and a katakana character, which shows that pairing crosses scripts as
  // long as both count as CJK.
  EXPECT_NE(std::find(jp.begin(), jp.end(), "語テ"), jp.end());
}

// İ lower-cases to two code points, i and the combining dot U+0307, whose UTF-8 bytes are CC 87.
TEST(SearchTokensTest, UnicodeLower) { EXPECT_EQ(unicode_lower("ÄBC İ"), "äbc i\xCC\x87"); }

}  // namespace
}  // namespace korvend::core
