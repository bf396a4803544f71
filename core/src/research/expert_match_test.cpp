/*
 * Checks small text lookups, among them the symbol or strategy line.
 */
#include "core/src/research/expert_match.hpp"

#include <gtest/gtest.h>

#include "base/src/text.hpp"
#include "core/src/eval/judge_dimension.hpp"

namespace korvend::research {
namespace {

using eval::judge_dimension_name;
using eval::JudgeDimension;
using text::list_contains_str;

TEST(ModelUtilsTest, SmallScans) {
  // "Symbol: X" is passed over for its capital S, so the third line is the first match; alone, it
  // gives no result.
  EXPECT_EQ(find_symbol_or_strategy_line({"note", "Symbol: X", "strategy: mean reversion"}),
            "strategy: mean reversion");
  EXPECT_FALSE(find_symbol_or_strategy_line({"Symbol: X"}));
  EXPECT_TRUE(list_contains_str({"a", "B"}, "B"));
  EXPECT_FALSE(list_contains_str({"a", "B"}, "b"));
  EXPECT_EQ(judge_dimension_name(JudgeDimension::kHallucination), "Hallucination");
}

}  // namespace
}  // namespace korvend::research
