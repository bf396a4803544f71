/*
 * Pins down the budget rules at their boundaries: the strict comparisons and halt order of the run
 * check, the fallbacks and saturation of planner accounting, and the all-or-nothing charging of
 * tool calls. The first two tests run tables of cases with exact expected results, while the last
 * carries one budget through successive calls, so its steps depend on their order.
 */
#include "core/src/chat/budget.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace korvend::chat {
namespace {

// Flattens the variant into one string, so a single comparison covers both the alternative held
// and its exact text. The final std::get would throw if the status were not a Halt.
std::string describe(const BudgetStatus& status) {
  if (std::holds_alternative<budget_status::Ok>(status)) return "ok";
  if (const auto* warn = std::get_if<budget_status::Warn>(&status)) return "warn " + warn->text;
  return "halt " + std::get<budget_status::Halt>(status).text;
}

TEST(RunBudgetTest, HaltsAndWarnsOnStrictComparisons) {
  struct Case {
    RunBudget budget;
    RunUsage usage;
    std::string want;
  };
  const RunBudget tokens_1000{.max_wall_secs = 120, .max_cost_usd = 2.0, .max_tokens = 1000};
  // Rows sit on and just past each boundary: 1.6 of 2.00 is exactly the 0.8 ratio and stays ok,
  // while 1.7 gives 0.85 and warns. The first row shows that a huge token count passes when
  // max_tokens is 0, and the last that a zero cost limit with zero cost neither halts nor divides
  // by zero.
  const Case cases[] = {
      {RunBudget{}, {.elapsed_secs = 0, .cost_usd = 0, .tokens = 4'000'000'000u}, "ok"},
      {RunBudget{}, {.elapsed_secs = 120}, "ok"},
      {RunBudget{}, {.elapsed_secs = 121}, "halt budget halt: wall 121s/120s exceeded"},
      {RunBudget{}, {.cost_usd = 1.6}, "ok"},
      {RunBudget{}, {.cost_usd = 1.7}, "warn tokens=0/0 cost=$1.7000/$2.00"},
      {RunBudget{}, {.cost_usd = 2.0}, "warn tokens=0/0 cost=$2.0000/$2.00"},
      {RunBudget{}, {.cost_usd = 2.0001}, "halt budget halt: cost $2.0001/$2.00 exceeded"},
      {tokens_1000, {.tokens = 800}, "ok"},
      {tokens_1000, {.tokens = 801}, "warn tokens=801/1000 cost=$0.0000/$2.00"},
      {tokens_1000, {.tokens = 1000}, "warn tokens=1000/1000 cost=$0.0000/$2.00"},
      // Tokens are looked at first, then time, then cost.
      {tokens_1000,
       {.elapsed_secs = 500, .cost_usd = 9, .tokens = 1001},
       "halt budget halt: tokens 1001/1000 exceeded"},
      {RunBudget{.max_wall_secs = 120, .max_cost_usd = 0.0}, {.cost_usd = 0.0}, "ok"},
  };
  for (const Case& c : cases) {
    // The streamed usage tells which row failed, since all rows share this one expectation.
    EXPECT_EQ(describe(check_run_budget(c.budget, c.usage)), c.want)
        << c.usage.elapsed_secs << "s " << c.usage.cost_usd << "$ " << c.usage.tokens;
  }
}

TEST(RunBudgetTest, PlannerUsageAddsTokensAndCost) {
  using records::TokenUsage;
  struct Case {
    TokenUsage call;
    double price;
    std::uint32_t tokens;
    double cost;
  };
  // A given total wins over the sum, so 10 + 5 with a total of 40 counts 40. Price applies to
  // output tokens alone: 7 at 0.5 cost 3.5, while 3 input tokens cost nothing.
  const Case cases[] = {
      {{.input_tokens = 10, .output_tokens = 5, .total_tokens = 40}, 0.0, 40, 0.0},
      {{.input_tokens = 10, .output_tokens = 5}, 0.0, 15, 0.0},
      {{.input_tokens = 10}, 0.0, 10, 0.0},
      {{.output_tokens = 7}, 0.5, 7, 3.5},
      {{.input_tokens = 3}, 0.5, 3, 0.0},
      {{}, 0.0, 0, 0.0},
      {{.total_tokens = std::numeric_limits<std::uint64_t>::max()},
       0.0,
       std::numeric_limits<std::uint32_t>::max(),
       0.0},
  };
  for (const Case& c : cases) {
    RunUsage usage;
    account_planner_usage(usage, c.call, c.price);
    EXPECT_EQ(usage.tokens, c.tokens);
    EXPECT_DOUBLE_EQ(usage.cost_usd, c.cost);
  }
  // Starts one below the maximum, so adding 5 must clamp in the sum itself and not just in the
  // size of the call.
  RunUsage full{.tokens = std::numeric_limits<std::uint32_t>::max() - 1};
  account_planner_usage(full, TokenUsage{.total_tokens = 5}, 0.0);
  EXPECT_EQ(full.tokens, std::numeric_limits<std::uint32_t>::max());
}

TEST(RunBudgetTest, ToolCallBudgetChargesOnlyWhatItAllows) {
  ToolCallBudget budget{.max_tool_calls = 5, .max_frontend_local_calls = 1, .used = 3};
  // 3 used plus 2 requested reaches the limit of 5 exactly, which is still allowed.
  EXPECT_EQ(check_tool_call_budget(budget, 2, 0), std::nullopt);
  EXPECT_EQ(budget.used, 5u);
  EXPECT_EQ(check_tool_call_budget(budget, 1, 0),
            "tool call budget exceeded: used=5, requested=1, limit=5");
  EXPECT_EQ(budget.used, 5u);

  // The total of 3 is within 10, so the refusal must come from the frontend limit, after the first
  // check has already passed. The zero counters prove that nothing was charged in between.
  ToolCallBudget frontend{.max_tool_calls = 10, .max_frontend_local_calls = 1};
  EXPECT_EQ(check_tool_call_budget(frontend, 3, 2),
            "frontend local tool call budget exceeded: used=0, requested=2, limit=1");
  EXPECT_EQ(frontend.used, 0u);
  EXPECT_EQ(frontend.frontend_used, 0u);
  EXPECT_EQ(check_tool_call_budget(frontend, 3, 1), std::nullopt);
  EXPECT_EQ(frontend.used, 3u);
  EXPECT_EQ(frontend.frontend_used, 1u);
}

}  // namespace
}  // namespace korvend::chat
