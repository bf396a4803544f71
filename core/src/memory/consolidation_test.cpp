/*
 * Checks which entries consolidation_summaries takes, how it groups them and what a summary holds,
 * all against one fixed instant. Small builders make entries by their age before that instant, and
 * groups() flattens the summaries to short strings, so a table can compare membership and order in
 * one step. The last test looks at a single summary field by field.
 */
#include "core/src/memory/consolidation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvend::memory {
namespace {

// Passed as now_ms in place of the real clock, so a case can sit exactly on a bound or one
// millisecond past it.
constexpr int64_t kNow = 1'700'000'000'000;

// The age counts back from kNow: 86'400'000 gives an entry created exactly at the start of the
// window. The content is derived from the id ("content a"), so a quoted text shows which episode
// it came from.
MemoryEntry episode(std::string id, std::string ns, std::vector<std::string> tags,
                    int64_t age_ms = 1000, MemoryKind kind = MemoryKind::kEpisodic) {
  MemoryEntry e;
  e.id = id;
  e.namespace_ = std::move(ns);
  e.content = "content " + id;
  e.tags = std::move(tags);
  e.metadata = nlohmann::json::object();
  e.created_at_ms = kNow - age_ms;
  e.kind = kind;
  return e;
}

// Takes and returns the entry by value, so it can wrap episode() inside a table row.
MemoryEntry invalidated(MemoryEntry e, int64_t at_ms) {
  e.invalidated_at_ms = at_ms;
  return e;
}

MemoryEntry valid_from(MemoryEntry e, int64_t from_ms) {
  e.valid_from_ms = from_ms;
  return e;
}

// "namespace/tag:id,id,..." of each summary, in order.
std::vector<std::string> groups(const std::vector<MemoryEntry>& entries) {
  std::vector<std::string> out;
  for (const MemoryRecordInput& summary : consolidation_summaries(entries, kNow)) {
    // The group's tag is the first of the summary's two tags; the second is the fixed
    // "semantic_summary".
    std::string line = summary.namespace_ + "/" + summary.tags.front() + ":";
    for (size_t i = 0; i < summary.source_episode_ids.size(); ++i) {
      line += (i ? "," : "") + summary.source_episode_ids[i];
    }
    out.push_back(line);
  }
  return out;
}

// An empty `expected` means that no summary at all may come back.
struct Case {
  const char* name;
  std::vector<MemoryEntry> entries;
  std::vector<std::string> expected;
};

TEST(ConsolidationTest, GroupsOfTheLastDay) {
  // Three is the smallest group, so rows that drop an entry start either with three, leaving two
  // and no summary, or with four, leaving a group that shows who stayed. In the last row the order
  // is by bytes: 'N' (0x4E) before 'n' (0x6E), and ':' (0x3A) before '_' (0x5F), so "tool:x" comes
  // before "tool_outcome".
  const std::vector<Case> cases = {
      {"two episodes make no summary", {episode("a", "n", {"t"}), episode("b", "n", {"t"})}, {}},
      {"three make one",
       {episode("a", "n", {"t"}), episode("b", "n", {"t"}), episode("c", "n", {"t"})},
       {"n/t:a,b,c"}},
      {"only the first tag groups",
       {episode("a", "n", {"x", "t"}), episode("b", "n", {"t"}), episode("c", "n", {"t"}),
        episode("d", "n", {"x"}), episode("e", "n", {"x"})},
       {"n/x:a,d,e"}},
      {"untagged episodes",
       {episode("a", "n", {}), episode("b", "n", {}), episode("c", "n", {})},
       {"n/untagged:a,b,c"}},
      {"exactly a day old is taken, a millisecond older is not",
       {episode("a", "n", {"t"}, 86'400'000), episode("b", "n", {"t"}, 86'400'001),
        episode("c", "n", {"t"}), episode("d", "n", {"t"})},
       {"n/t:a,c,d"}},
      {"semantic and procedural entries are never grouped",
       {episode("a", "n", {"t"}), episode("b", "n", {"t"}, 1, MemoryKind::kSemantic),
        episode("c", "n", {"t"}, 1, MemoryKind::kProcedural), episode("d", "n", {"t"})},
       {}},
      {"an invalidated episode is left out, its group too small then",
       {episode("a", "n", {"t"}), invalidated(episode("b", "n", {"t"}), kNow - 1),
        episode("c", "n", {"t"})},
       {}},
      {"an episode invalidated only later, or whose validity has begun, counts",
       {invalidated(episode("a", "n", {"t"}), kNow + 1), valid_from(episode("b", "n", {"t"}), kNow),
        episode("c", "n", {"t"})},
       {"n/t:a,b,c"}},
      {"an episode whose validity begins later is left out",
       {episode("a", "n", {"t"}), valid_from(episode("b", "n", {"t"}), kNow + 1),
        episode("c", "n", {"t"}), episode("d", "n", {"t"})},
       {"n/t:a,c,d"}},
      {"groups in byte order of namespace, then tag",
       {episode("a", "n", {"tool_outcome"}), episode("b", "n", {"tool:x"}),
        episode("c", "N", {"t"}), episode("d", "n", {"tool_outcome"}),
        episode("e", "n", {"tool:x"}), episode("f", "N", {"t"}),
        episode("g", "n", {"tool_outcome"}), episode("h", "n", {"tool:x"}),
        episode("i", "N", {"t"})},
       {"N/t:c,f,i", "n/tool:x:b,e,h", "n/tool_outcome:a,d,g"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(groups(c.entries), c.expected);
  }
}

TEST(ConsolidationTest, TheSummaryQuotesFiveValidEpisodesAndCountsOnlyValidOnes) {
  std::vector<MemoryEntry> entries;
  for (int i = 0; i < 8; ++i) entries.push_back(episode(std::to_string(i), "notes", {"btc"}));
  // Leaves seven valid episodes of eight. The quotes skip number 2 and run on to 5 to make five; 6
  // and 7 are counted and listed as sources but not quoted.
  entries[2].invalidated_at_ms = kNow - 10;
  std::vector<MemoryRecordInput> summaries = consolidation_summaries(entries, kNow);
  // Stops the test here on a wrong count, since summaries[0] below needs an element.
  ASSERT_EQ(summaries.size(), 1u);
  const MemoryRecordInput& s = summaries[0];
  EXPECT_EQ(s.content,
            "Semantic summary (7 episodes tagged 'btc'): content 0 | content 1 | content 3 | "
            "content 4 | content 5");
  EXPECT_EQ(s.namespace_, "notes");
  EXPECT_EQ(s.tags, (std::vector<std::string>{"btc", "semantic_summary"}));
  // nlohmann::json keeps object keys sorted, so the dumped text can be compared as a whole.
  EXPECT_EQ(s.metadata.dump(), R"({"episode_count":7,"source":"consolidation"})");
  EXPECT_EQ(s.kind, MemoryKind::kSemantic);
  EXPECT_EQ(s.source_episode_ids, (std::vector<std::string>{"0", "1", "3", "4", "5", "6", "7"}));
  EXPECT_EQ(s.source_origin, "consolidation");
  // Trust stays unset, which matters to default_provenance: it fills an absent trust but keeps one
  // already there.
  EXPECT_FALSE(s.trust.has_value());
  EXPECT_FALSE(s.outcome.has_value());
}

}  // namespace
}  // namespace korvend::memory
