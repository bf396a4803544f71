/*
 * Checks the profile arithmetic with small hand-made inputs. The first tests take the counting,
 * ranking, session rate and consistency score one at a time, mostly through tables of cases whose
 * results can be worked out by hand. The last one feeds a full set of sources through
 * derive_user_profile and compares the fields it fills. A fixed current time keeps the results
 * independent of the clock.
 */
#include "core/src/dashboard/user_profile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvend::dashboard {
namespace {

using Keys = std::vector<std::string>;

// 24 x 3,600 x 1,000 milliseconds.
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kNow = 1'700'000'000'000;

// Sets just the two members the counting functions read; the others keep their defaults.
memory::MemoryEntry entry(std::string namespace_, std::vector<std::string> tags) {
  memory::MemoryEntry e;
  e.namespace_ = std::move(namespace_);
  e.tags = std::move(tags);
  return e;
}

// "B", "a" and "b" tie at 2 and come out in byte order, where upper-case letters precede
// lower-case ones. A limit of 3 cuts inside that tie and drops "b".
TEST(ProfileDerivationTest, CountedKeysRankByCountThenByBytes) {
  const std::map<std::string, std::uint64_t> counts = {
      {"b", 2}, {"a", 2}, {"B", 2}, {"c", 3}, {"d", 1}};
  EXPECT_EQ(top_counted_keys(counts, 10), (Keys{"c", "B", "a", "b", "d"}));
  EXPECT_EQ(top_counted_keys(counts, 3), (Keys{"c", "B", "a"}));
  EXPECT_EQ(top_counted_keys(counts, 0), Keys{});
  EXPECT_EQ(top_counted_keys({}, 5), Keys{});
}

// " x " and "x" merge into one topic, and the two blank tags vanish. " Brief note " loses its
// spaces as a topic but keeps them as a task. "task" is a topic only, since the task mark needs
// the colon.
TEST(ProfileDerivationTest, TopicsAreTrimmedTasksAreCountedAsStored) {
  std::vector<memory::MemoryEntry> entries = {
      entry("n", {" x ", "x", "  ", "", " Brief note "}),
      entry("n", {"Task:scan", "research", "WORKFLOW-a", "task", " Brief note "}),
  };
  EXPECT_EQ(topic_counts(entries), (std::map<std::string, std::uint64_t>{{"x", 2},
                                                                         {"Brief note", 2},
                                                                         {"Task:scan", 1},
                                                                         {"research", 1},
                                                                         {"WORKFLOW-a", 1},
                                                                         {"task", 1}}));
  EXPECT_EQ(task_counts(entries),
            (std::map<std::string, std::uint64_t>{
                {" Brief note ", 2}, {"Task:scan", 1}, {"WORKFLOW-a", 1}, {"research", 1}}));
}

TEST(ProfileDerivationTest, NamespacesAsStoredFullestFirstAtMostEight) {
  std::vector<memory::MemoryEntry> entries;
  // Leaves four names: "a" and "b" with 2 each, "B" and " a" with 1 each; the blank and the empty
  // one are skipped.
  for (const char* ns : {"b", "a", "b", " ", "", "B", "a", " a"}) entries.push_back(entry(ns, {}));
  // Nine more names make 13, enough to exceed the limit of eight.
  for (int i = 0; i < 9; ++i) entries.push_back(entry("z" + std::to_string(i), {}));
  std::vector<records::NamespaceUsageStat> stats = busiest_namespaces(entries);
  ASSERT_EQ(stats.size(), 8u);
  EXPECT_EQ(stats[0], (records::NamespaceUsageStat{"a", 2}));
  EXPECT_EQ(stats[1], (records::NamespaceUsageStat{"b", 2}));
  EXPECT_EQ(stats[2], (records::NamespaceUsageStat{" a", 1}));
  EXPECT_EQ(stats[3], (records::NamespaceUsageStat{"B", 1}));
  // Among the names with one entry, " a" and "B" sort before the z names, so z0 to z3 take places
  // 4 to 7 and z4 onwards is cut.
  EXPECT_EQ(stats[7].namespace_, "z3");
}

TEST(ProfileDerivationTest, SessionsPerWeek) {
  // The first three rows return 0 for different reasons: no span, no session, and an earliest time
  // of 0 despite three sessions. In the longer spans 14 days make 2 weeks, so 6 / 2 = 3, and 28
  // days make 4, so 7 / 4 = 1.75.
  const struct {
    std::optional<SessionSpan> span;
    double per_week;
  } cases[] = {
      {std::nullopt, 0.0},
      {SessionSpan{0, 0}, 0.0},
      {SessionSpan{3, 0}, 0.0},
      {SessionSpan{3, kNow - 2 * kDay}, 3.0},  // less than a week counts as one
      {SessionSpan{6, kNow - 14 * kDay}, 3.0},
      {SessionSpan{7, kNow - 28 * kDay}, 1.75},
      {SessionSpan{2, kNow + kDay}, 2.0},  // a clock that went back
  };
  for (const auto& c : cases) {
    // A failing row without a span prints -1, which no other row uses as its count.
    EXPECT_DOUBLE_EQ(session_frequency_per_week(c.span, kNow), c.per_week)
        << (c.span ? c.span->count : -1);
  }
}

TEST(ProfileDerivationTest, ConsistencyWeighsInsightConfidenceAndToolSuccess) {
  auto insight = [](double confidence) {
    records::BehaviorInsight i;
    i.confidence = confidence;
    return i;
  };
  auto tool = [](double rate) { return records::ToolUsageStat{"t", 1, rate}; };
  // With one list empty its share is 0, not redistributed: confidences 0.2 and 0.8 alone give 0.3
  // x 0.5 = 0.15. With both, 0.3 x 0.5 + 0.7 x 0.75 = 0.675. The last two rows reach the clamp
  // from above (2.2) and below (-1.5).
  const struct {
    std::vector<records::BehaviorInsight> insights;
    std::vector<records::ToolUsageStat> tools;
    double score;
  } cases[] = {
      {{}, {}, 0.0},
      {{insight(0.2), insight(0.8)}, {}, 0.15},
      {{}, {tool(1.0), tool(0.5)}, 0.525},
      {{insight(0.5)}, {tool(1.0), tool(0.5)}, 0.675},
      {{insight(5.0)}, {tool(1.0)}, 1.0},
      {{insight(-5.0)}, {}, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(runtime_consistency_score(c.insights, c.tools), c.score) << c.score;
  }
}

TEST(ProfileDerivationTest, TheProfileOfItsSources) {
  ProfileSources sources;
  // "fomo" counts 2 and "research" 1, which fixes the topic order; the namespaces tie at 1, so "m"
  // comes before "n".
  sources.entries = {entry("n", {"fomo", "research"}), entry("m", {"fomo"})};
  // The second insight has no source ids and must still become a pattern, with an evidence count
  // of 0.
  sources.insights = {{"i1", "bias", "交易偏差模式", "d", 0.4, {"a", "b"}, 1},
                      {"seeded", "note", "L", "d", 0.6, {}, 2}};
  sources.tools = {{"t", 4, 0.5}};
  sources.sessions = SessionSpan{1, kNow - kDay};
  sources.now_ms = kNow;
  // Passed as a copy, so sources.tools is still whole for the comparison below although the
  // function moves its own list away.
  records::UserProfile profile = derive_user_profile(sources);
  EXPECT_EQ(profile.id, "default");
  EXPECT_EQ(profile.preferred_tasks, (Keys{"research"}));
  EXPECT_EQ(profile.preferred_topics, (Keys{"fomo", "research"}));
  EXPECT_EQ(profile.memory_namespaces,
            (std::vector<records::NamespaceUsageStat>{{"m", 1}, {"n", 1}}));
  EXPECT_EQ(profile.detected_patterns,
            (std::vector<records::RuntimePattern>{{"bias:交易偏差模式", 0.4, 2, {"a", "b"}},
                                                  {"note:L", 0.6, 0, {}}}));
  EXPECT_DOUBLE_EQ(profile.runtime_consistency_score, 0.3 * 0.5 + 0.7 * 0.5);
  // One session a day ago is counted over a full week, hence 1.0 and not 7.0.
  EXPECT_DOUBLE_EQ(profile.session_frequency_per_week, 1.0);
  EXPECT_EQ(profile.most_used_tools, sources.tools);
  EXPECT_EQ(profile.updated_at_ms, kNow);
}

}  // namespace
}  // namespace korvend::dashboard
