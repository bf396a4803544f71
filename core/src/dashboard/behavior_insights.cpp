/*
 * Scans the entries once per keyword group and turns each group with enough matches into one
 * insight. A fixed table supplies the keywords, threshold, texts and confidence rule, so adding a
 * group means adding a row. An entry matches through its tags alone, and no state is carried from
 * one group or call to the next.
 */
#include "core/src/dashboard/behavior_insights.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/src/ids.hpp"
#include "core/src/memory/search_tokens.hpp"

namespace korvend::dashboard {

namespace {

// The views do not own their text, so they must refer to storage that outlives the table, as the
// string literals below do.
struct BehaviorGroup {
  std::string_view kind;
  // Must be written in lower case: the tags are lowered before the search but the keywords are
  // not, so a capital here would never match.
  std::vector<std::string_view> keywords;
  std::size_t min_matches;
  std::string_view label;
  std::string_view detail;  // takes the match count
  bool scaled;              // min(n / 10, 0.95) when set, else a flat 0.8
};

// Built on first use and then shared by reference. Row order decides the order of the returned
// insights.
const std::vector<BehaviorGroup>& behavior_groups() {
  static const std::vector<BehaviorGroup> groups = {
      {"bias",
       {"追涨", "杀跌", "fomo", "panic", "overtrade", "bias"},
       2,
       "交易偏差模式",
       "在最近的记忆中发现 {} 条与认知偏差相关的记录",
       true},
      {"discipline",
       {"止损", "止盈", "discipline", "risk_management"},
       2,
       "风控纪律",
       "在最近的记忆中发现 {} 条与风控纪律相关的记录",
       true},
      {"frequency",
       {"交易频率", "frequency", "trade_count"},
       1,
       "交易频率",
       "在最近的记忆中发现 {} 条与交易频率相关的记录",
       false},
  };
  return groups;
}

// With scaling, 2 matches give 0.2 and 8 give 0.8; 10 or more would reach 1.0 or beyond and are
// held at 0.95.
double group_confidence(const BehaviorGroup& group, std::size_t matches) {
  if (!group.scaled) return 0.8;
  return std::min(static_cast<double>(matches) / 10.0, 0.95);
}

}  // namespace

// Stops at the first hit, so several matching tags still make one match. An entry with no tags
// never matches.
bool tags_match_keywords(const std::vector<std::string>& tags,
                         const std::vector<std::string_view>& keywords) {
  for (const std::string& tag : tags) {
    std::string lower = core::unicode_lower(tag);
    for (std::string_view keyword : keywords) {
      if (lower.find(keyword) != std::string::npos) return true;
    }
  }
  return false;
}

std::vector<records::BehaviorInsight> detect_behavior_insights(
    const std::vector<memory::MemoryEntry>& entries, std::int64_t now_ms) {
  std::vector<records::BehaviorInsight> insights;
  for (const BehaviorGroup& group : behavior_groups()) {
    std::size_t matches = 0;
    std::vector<std::string> ids;
    for (const memory::MemoryEntry& entry : entries) {
      if (!tags_match_keywords(entry.tags, group.keywords)) continue;
      ++matches;
      // The id list stops growing at the limit while `matches` goes on counting, so the text and
      // the confidence reflect the full number.
      if (ids.size() < kInsightSourceIdLimit) ids.push_back(entry.id);
    }
    if (matches < group.min_matches) continue;
    insights.push_back({.id = uuid_v4(),
                        .kind = std::string(group.kind),
                        .label = std::string(group.label),
                        .detail = fmt::format(fmt::runtime(group.detail), matches),
                        .confidence = group_confidence(group, matches),
                        .source_memory_ids = std::move(ids),
                        .created_at_ms = now_ms});
  }
  return insights;
}

}  // namespace korvend::dashboard
