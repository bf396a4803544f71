/*
 * Runs the detector over entries built from tag lists and compares each insight as one line of
 * text. Random ids are left out of that text and checked separately for being well formed and
 * distinct. A table of cases covers matching, thresholds, group order, the id limit and the
 * confidence cap, and a second test covers entry fields that must not affect the result.
 */
#include "core/src/dashboard/behavior_insights.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/src/ids.hpp"

namespace korvend::dashboard {
namespace {

using Tags = std::vector<std::string>;

// Ids follow position (m0, m1, ...), so an expected id list shows exactly which inputs matched.
// Fields other than the id and tags keep their defaults.
std::vector<memory::MemoryEntry> entries_tagged(const std::vector<Tags>& tags) {
  std::vector<memory::MemoryEntry> entries;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    memory::MemoryEntry entry;
    entry.id = "m" + std::to_string(i);
    entry.tags = tags[i];
    entries.push_back(std::move(entry));
  }
  return entries;
}

// An insight without its random id: "kind|label|detail|confidence|ids".
std::string describe(const records::BehaviorInsight& insight) {
  std::string ids;
  // Each id is followed by a comma, the last one included, so expected texts end in one.
  for (const std::string& id : insight.source_memory_ids) ids += id + ",";
  // `std::to_string` prints six decimals, which is why a confidence of 0.2 appears as 0.200000.
  return insight.kind + "|" + insight.label + "|" + insight.detail + "|" +
         std::to_string(insight.confidence) + "|" + ids;
}

// Expected lists are complete and ordered, so an extra insight fails a case just as a missing one
// does. In the eight-match case the unrelated m1 is skipped, the ids run m0, m2, m3, m4, m5, and
// m6 to m8 still raise the count to 8.
TEST(BehaviorInsightsTest, GroupsCountMatchingEntriesAgainstTheirMinimum) {
  const std::string bias = "bias|交易偏差模式|在最近的记忆中发现 ";
  const std::string discipline = "discipline|风控纪律|在最近的记忆中发现 ";
  const struct {
    const char* name;
    std::vector<Tags> tags;
    std::vector<std::string> insights;
  } cases[] = {
      {"one bias match is too few", {{"fomo"}}, {}},
      {"capitals and suffixes match; one entry counts once per group",
       {{"FOMO_chase", "fomo"}, {"fomo"}},
       {bias + "2 条与认知偏差相关的记录|0.200000|m0,m1,"}},
      {"a keyword inside a longer word matches",
       {{"今天止损太晚"}, {"RISK_MANAGEMENT review"}},
       {discipline + "2 条与风控纪律相关的记录|0.200000|m0,m1,"}},
      {"one entry counts in two groups",
       {{"panic", "discipline"}, {"overtrade"}, {"止盈"}},
       {bias + "2 条与认知偏差相关的记录|0.200000|m0,m1,",
        discipline + "2 条与风控纪律相关的记录|0.200000|m0,m2,"}},
      {"one frequency match is enough",
       {{"trade_count"}, {"unrelated"}, {}},
       {"frequency|交易频率|在最近的记忆中发现 1 条与交易频率相关的记录|0.800000|m0,"}},
      {"eight matches list the first five ids",
       {{"bias"}, {"x"}, {"bias"}, {"bias"}, {"bias"}, {"bias"}, {"bias"}, {"bias"}, {"bias"}},
       {bias + "8 条与认知偏差相关的记录|0.800000|m0,m2,m3,m4,m5,"}},
      {"ten or more are capped at 0.95",
       std::vector<Tags>(12, Tags{"追涨"}),
       {bias + "12 条与认知偏差相关的记录|0.950000|m0,m1,m2,m3,m4,"}},
      {"all three groups in table order",
       {{"frequency"}, {"杀跌", "止损"}, {"panic", "discipline"}},
       {bias + "2 条与认知偏差相关的记录|0.200000|m1,m2,",
        discipline + "2 条与风控纪律相关的记录|0.200000|m1,m2,",
        "frequency|交易频率|在最近的记忆中发现 1 条与交易频率相关的记录|0.800000|m0,"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> found;
    for (const records::BehaviorInsight& insight :
         detect_behavior_insights(entries_tagged(c.tags), 1234)) {
      // Comparing descriptions leaves out the random id and the creation time, so both are checked
      // here for every insight found.
      found.push_back(describe(insight));
      EXPECT_TRUE(is_uuid(insight.id)) << insight.id;
      EXPECT_EQ(insight.created_at_ms, 1234);
    }
    EXPECT_EQ(found, c.insights) << c.name;
  }
}

// The two bias entries differ from a default entry in validity, kind or namespace. If either were
// filtered out, the group would fall below its minimum of 2 and its insight would disappear.
TEST(BehaviorInsightsTest, EveryEntryCountsWhateverItsStateAndEachInsightGetsItsOwnId) {
  std::vector<memory::MemoryEntry> entries = entries_tagged({{"fomo"}, {"fomo"}, {"trade_count"}});
  entries[0].invalidated_at_ms = 5;
  entries[1].kind = memory::MemoryKind::kSemantic;
  entries[1].namespace_ = "elsewhere";
  std::vector<records::BehaviorInsight> insights = detect_behavior_insights(entries, 1);
  ASSERT_EQ(insights.size(), 2u);
  // Exact equality holds because 2.0 / 10.0 rounds to the same double as the literal 0.2.
  EXPECT_EQ(insights[0].confidence, 0.2);
  EXPECT_EQ(insights[1].confidence, 0.8);
  EXPECT_NE(insights[0].id, insights[1].id);
  // With no entries the count stays 0, below even the frequency group's minimum of 1.
  EXPECT_TRUE(detect_behavior_insights({}, 1).empty());
}

}  // namespace
}  // namespace korvend::dashboard
