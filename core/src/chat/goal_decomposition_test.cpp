/*
 * Checks how a request gets its root kind and how model answers become sub-goals. The first test
 * feeds messages to the keyword lookup. The second parses whole answers, reduces the parsed goals
 * to comparable pairs through subs, and then checks the fields each sub-goal shares.
 */
#include "core/src/chat/goal_decomposition.hpp"

#include <gtest/gtest.h>

namespace korvend::chat {
namespace {

TEST(GoalDecompositionTest, FallbackKindFromTheKeywordTable) {
  // The first message holds keywords for both backtest and research; the backtest row comes first
  // in the table, so it wins.
  const std::pair<std::string, GoalKind> cases[] = {
      {"回测 and 研究 this", GoalKind::kBacktest},
      {"Please BACKTEST my idea", GoalKind::kBacktest},
      {"a new Strategy", GoalKind::kStrategyDesign},
      {"基本面 of AAPL", GoalKind::kResearch},
      {"monitoring the open", GoalKind::kMonitoring},
      {"技术面 and 盯盘", GoalKind::kMonitoring},
      {"ANALYZE it", GoalKind::kAnalysis},
      {"hello", GoalKind::kGeneric},
  };
  for (const auto& [message, kind] : cases) EXPECT_EQ(fallback_goal_kind(message), kind) << message;
  // Pins the prompt's length in bytes, so an edit that changes it must update this number too.
  EXPECT_EQ(kGoalDecompositionPrompt.size(), 404u);
}

struct Sub {
  std::string summary;
  GoalKind kind;
  bool operator==(const Sub&) const = default;
};

// Drops the id and creation time, which differ from run to run, so that whole lists can be
// compared with ==.
std::vector<Sub> subs(const GoalDecomposition& d) {
  std::vector<Sub> out;
  for (const SessionGoal& g : d.sub_goals) out.push_back({g.summary, g.kind});
  return out;
}

TEST(GoalDecompositionTest, AnswersGiveSubGoalsOfTheRoot) {
  struct Case {
    std::string answer;
    std::vector<Sub> want;
  };
  // An unknown kind such as "plan" still yields a goal, as generic. The number 5 is no summary
  // text, so "goal" is used instead, and the bare 3 is skipped. A list cut off before its closing
  // bracket gives nothing, not even its complete first item.
  const Case cases[] = {
      {"```json\n{\"goals\":[{\"kind\":\"backtest\",\"summary\":\" Test it \"}]}\n```\nthanks",
       {{"Test it", GoalKind::kBacktest}}},
      {"Here: [{\"kind\":\"research\",\"summary\":\"Read\"},{\"goal\":\"Chart\"}] and more",
       {{"Read", GoalKind::kResearch}, {"Chart", GoalKind::kGeneric}}},
      {R"({"goals":[{"kind":"plan","summary":"x"},{"summary":""},{"summary":5,"goal":"y"},3]})",
       {{"x", GoalKind::kGeneric}, {"y", GoalKind::kGeneric}}},
      {"no json here", {}},
      {R"({"goals":"none"})", {}},
      {R"({"goals":[{"summary":"x"})", {}},
      {"42", {}},
  };
  for (const Case& c : cases) {
    GoalDecomposition d = parse_goal_decomposition(c.answer, "root");
    EXPECT_EQ(subs(d), c.want) << c.answer;
    EXPECT_EQ(d.truncated_from, std::nullopt);
    for (const SessionGoal& g : d.sub_goals) {
      EXPECT_EQ(g.parent_id, "root");
      EXPECT_EQ(g.status, GoalStatus::kPending);
      EXPECT_EQ(g.id.size(), 36u);
    }
  }

  // Items g0 to g14 make 15; the first 12 are kept, so the last one is g11.
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 15; ++i) many.push_back({{"summary", "g" + std::to_string(i)}});
  GoalDecomposition cut = parse_goal_decomposition(many.dump(), "root");
  EXPECT_EQ(cut.truncated_from, 15u);
  ASSERT_EQ(cut.sub_goals.size(), 12u);
  EXPECT_EQ(cut.sub_goals.back().summary, "g11");
}

}  // namespace
}  // namespace korvend::chat
