#include "core/src/chat/capability_ranking.hpp"

#include <gtest/gtest.h>

#include "base/src/async/runtime.hpp"

namespace korvend::chat {
namespace {

using records::Capability;

TEST(CapabilityRankingTest, QueryTokens) {
  struct Case {
    std::string query;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"Check my calendar", {"check", "calendar"}},
      {"行情数", {"行情", "情数"}},
      {"看", {"看"}},
      // A word character ends an ideograph run and an ideograph ends a word.
      {"abc行情xyz", {"abc", "行情", "xyz"}},
      {"ab行x", {"行"}},
      // Punctuation and other letters end both; duplicates stay.
      {"Quote-QUOTE, é quote", {"quote", "quote", "quote"}},
      {"RSI14 行情。行情", {"rsi14", "行情", "行情"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(capability_rank_tokens(c.query), c.tokens) << c.query;
}

std::vector<Capability> catalog(std::size_t n) {
  std::vector<Capability> list;
  for (std::size_t i = 0; i < n; ++i) {
    Capability c;
    c.id = "tool_" + std::to_string(i);
    c.tool_name = c.id;
    c.description = "Does nothing in particular";
    list.push_back(c);
  }
  return list;
}

std::vector<std::string> names(const std::vector<Capability>& list) {
  std::vector<std::string> out;
  for (const Capability& c : list) out.push_back(c.tool_name);
  return out;
}

TEST(CapabilityRankingTest, RanksLongListsByScoreThenCatalogOrder) {
  // Short lists and queries without a match keep the list as it is.
  std::vector<Capability> thirty = catalog(30);
  thirty[29].description = "Calendar";
  EXPECT_EQ(names(rank_capabilities("calendar", thirty)), names(thirty));
  std::vector<Capability> plain = catalog(31);
  EXPECT_EQ(rank_capabilities("my", plain).size(), 31u);
  EXPECT_EQ(rank_capabilities("weather", plain).size(), 31u);

  std::vector<Capability> list = catalog(40);
  list[3].description = "Reads the CALENDAR";
  list[7].tool_name = "calendar_check";
  list[12].description = "实时行情";  // one ideograph pair: worth 2
  list[20].description = "Check a calendar";
  list[25].description = "check";
  EXPECT_EQ(
      names(rank_capabilities("Check my calendar 行情", list)),
      (std::vector<std::string>{"calendar_check", "tool_12", "tool_20", "tool_3", "tool_25"}));

  // At most 30 of the scoring capabilities.
  std::vector<Capability> many = catalog(45);
  for (Capability& c : many) c.description = "calendar";
  std::vector<Capability> ranked = rank_capabilities("calendar", many);
  ASSERT_EQ(ranked.size(), 30u);
  EXPECT_EQ(ranked.front().tool_name, "tool_0");
  EXPECT_EQ(ranked.back().tool_name, "tool_29");
}

// Short lists are ranked in place, long ones on the blocking pool: the same
// result either way.
TEST(CapabilityRankingTest, RankingOffTheServingPathGivesTheSameList) {
  Runtime runtime;
  for (std::size_t size : {kMaxRankedCapabilities + 5, kRankOnBlockingPoolAbove + 40}) {
    std::vector<Capability> list = catalog(size);
    for (std::size_t i = 0; i < size; i += 7) list[i].description = "Check the calendar";
    std::vector<Capability> ranked =
        runtime.block_on(rank_capabilities_off_serving_path("calendar check", list));
    EXPECT_EQ(names(ranked), names(rank_capabilities("calendar check", list))) << size;
    EXPECT_LT(ranked.size(), size) << size;
  }
}

}  // namespace
}  // namespace korvend::chat
