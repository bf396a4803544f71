#include "core/src/tokens/token_counter.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace korvend::core {
namespace {

// The empty text tells the two counters apart: 1 for the heuristic, 0 for
// cl100k_base.
TEST(MakeTokenCounter, HeuristicOnlyForThatWordInAnyAsciiCase) {
  struct Case {
    std::string setting;
    bool heuristic;
  };
  const std::vector<Case> cases = {
      {"heuristic", true},
      {"Heuristic", true},
      {"HEURISTIC", true},
      {"hEuRiStIc", true},
      {" heuristic", false},
      {"heuristic ", false},
      {"heuristic\n", false},
      {"heur\xc4\xb1stic", false},  // dotless i is not ASCII
      {"", false},
      {"cl100k_base", false},
      {"o200k_base", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.setting));
    EXPECT_EQ(make_token_counter(c.setting)->count_tokens(""), c.heuristic ? 1u : 0u);
  }
  EXPECT_EQ(make_token_counter(kCl100kBaseCounterName)->count_tokens(""), 0u);
}

TEST(MakeTokenCounter, EveryCallSharesTheCounterOfItsKind) {
  EXPECT_EQ(make_token_counter("cl100k_base").get(), make_token_counter("anything").get());
  EXPECT_EQ(make_token_counter("heuristic").get(), make_token_counter("HEURISTIC").get());
}

// A run that sends a request of no more bytes than a limit takes it for no
// more tokens than that, uncounted: no counter counts more tokens than bytes.
TEST(MakeTokenCounter, NoCountIsLargerThanTheTextsBytes) {
  std::vector<std::string> texts = {"a",        " ",
                                    "\n\n\n",   "'s",
                                    "12345678", "中",
                                    "中文字",   "🍕",
                                    "\xff",     "a\xff\xfe",
                                    "\xe4\xb8", "{\"role\":\"tool\",\"content\":\"ok\"}",
                                    "  \t  x",  "\xc3\xa9t\xc3\xa9"};
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i) {
    std::string text(1 + random() % 40, ' ');
    for (char& c : text) c = static_cast<char>(random() % 256);
    texts.push_back(std::move(text));
  }
  for (const char* setting : {"cl100k_base", "heuristic"}) {
    std::shared_ptr<const TokenCounter> counter = make_token_counter(setting);
    for (const std::string& text : texts) {
      SCOPED_TRACE(testing::PrintToString(text));
      EXPECT_LE(counter->count_tokens(text), text.size()) << setting;
    }
  }
}

TEST(HeuristicCounter, CountsWordsByGroupsOfFourAndWideCharactersOneEach) {
  struct Case {
    std::string text;
    std::size_t tokens;
  };
  const std::vector<Case> cases = {
      {"", 1},
      {"abcd", 1},
      {"abcde", 2},
      {"abcde fghij", 4},
      {"中文", 2},
      {"a中b", 3},
      {"   ", 1},
      // Separators are space, tab, line feed, form feed and carriage return.
      {"ab\tcd\nef\fgh\rij kl", 6},
      {"abcd\vefgh", 3},      // vertical tab is part of the word
      {"abc\302\240def", 2},  // so is a no-break space
      // Everything below U+2E80 is word material (Latin, Greek, Cyrillic,
      // U+2E7F); U+2E80 and above counts alone.
      {"Привет", 2},
      {"\xe2\xb9\xbf\xe2\xb9\xbf", 1},  // U+2E7F twice
      {"\xe2\xba\x80\xe2\xba\x80", 2},  // U+2E80 twice
      {"abcde中fg", 4},
      {"I love 🍕!", 4},
      // Ill-formed bytes read as U+FFFD, which is above U+2E80.
      {"\xff\xff\xff", 3},
      {"ab\377cd", 3},
  };
  auto counter = make_token_counter("heuristic");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(counter->count_tokens(c.text), c.tokens);
  }
}

TEST(Cl100kBaseCounter, CountsTokensWithSpecialTokensAllowed) {
  auto counter = make_token_counter("cl100k_base");
  EXPECT_EQ(counter->count_tokens(""), 0u);
  EXPECT_EQ(counter->count_tokens("<|endoftext|>"), 1u);
  EXPECT_EQ(counter->count_tokens("hello world"), 2u);
  EXPECT_EQ(counter->count_tokens("你好，世界！这是一个测试。"), 12u);
}

}  // namespace
}  // namespace korvend::core
