/*
 * Pins down the text of the profile summary: which parts appear, in what order, and where the
 * cut-offs lie. One test calls the pattern formatter directly. The other runs a table of profiles
 * through the whole summary, each built on a helper that sets only the consistency score.
 */
#include "core/src/chat/profile_summary.hpp"

#include <gtest/gtest.h>

namespace korvend::chat {
namespace {

TEST(HelpersTest, PatternLinesKeepConfidentPatternsOnly) {
  // One pattern sits exactly on 0.5 and must be dropped, so the threshold is strict. 0.876 must
  // give 88%, which tells rounding from truncation.
  std::vector<records::RuntimePattern> patterns(4);
  patterns[0].kind = "exact_half";
  patterns[0].confidence = 0.5;
  patterns[1].kind = "momentum";
  patterns[1].confidence = 0.876;
  patterns[2].kind = "low";
  patterns[2].confidence = 0.1;
  patterns[3].kind = "sure";
  patterns[3].confidence = 1.0;
  EXPECT_EQ(pattern_percent_lines(patterns),
            (std::vector<std::string>{"momentum (88%)", "sure (100%)"}));
}

records::UserProfile profile(double consistency) {
  records::UserProfile p;
  p.runtime_consistency_score = consistency;
  return p;
}

TEST(UserProfileSummaryTest, LinesAppearOnlyWithSomethingToShow) {
  records::UserProfile seven_tools = profile(0.853);
  // The use counts fall from 9 to 3 (10 - i), so the two tools missing from the expected text are
  // the least used ones.
  for (int i = 1; i <= 7; ++i) {
    seven_tools.most_used_tools.push_back({"tool" + std::to_string(i), 10u - i, 1.0});
  }
  seven_tools.detected_patterns = {{"fomo", 0.5, 3, {}}};
  records::UserProfile everything = profile(1.0);
  everything.preferred_tasks = {"research", "trade review"};
  everything.preferred_topics = {"fx"};
  everything.most_used_tools = {{"memory_search", 12, 0.5}};
  everything.detected_patterns = {
      {"fomo", 0.876, 3, {}}, {"calm", 0.2, 1, {}}, {"late", 0.51, 1, {}}};
  const struct {
    const char* what;
    records::UserProfile profile;
    std::string summary;
  } cases[] = {
      {"an empty profile still shows its consistency", profile(0.0), "Runtime consistency: 0%"},
      {"five tools of seven, no pattern at exactly 0.5", seven_tools,
       "Common tools: tool1 x9, tool2 x8, tool3 x7, tool4 x6, tool5 x5; Runtime consistency: 85%"},
      {"everything, in order", everything,
       "Frequent tasks: research, trade review; Frequent topics: fx; Common tools: memory_search "
       "x12; Runtime consistency: 100%; Observed patterns: fomo (88%), late (51%)"},
  };
  // The row's description is printed on failure, since the line number is the same for every row.
  for (const auto& c : cases) EXPECT_EQ(user_profile_summary(c.profile), c.summary) << c.what;
}

}  // namespace
}  // namespace korvend::chat
