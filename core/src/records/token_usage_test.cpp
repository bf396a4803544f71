/*
 * Pins down the handling of optional token counts: writing and reading them as JSON, testing
 * whether one is present, merging a newer report into a running usage, and adding up the usage of
 * parts. An absent count is kept apart from a count of 0, and no usage at all from a usage without
 * counts. Merging replaces counts and works out a total from input and output, while adding sums
 * count by count and derives no total.
 */
#include "core/src/records/token_usage.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "base/src/json_writer.hpp"
#include "core/src/records/read_cases.hpp"

namespace korvend::records {
namespace {

using testing::expect_read_failures;
// The largest 64-bit count; it does not fit a signed 64-bit integer or a double exactly, so its
// digits survive writing only if it stays unsigned.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(TokenUsageTest, WritesOnlyPresentCounts) {
  EXPECT_EQ(json::compact(token_usage_to_value(TokenUsage{.input_tokens = 12})),
            R"({"input_tokens":12})");
  // A usage without counts is an empty object, while the empty optional below is null; readers can
  // tell the two apart.
  EXPECT_EQ(json::compact(token_usage_to_value(TokenUsage{})), "{}");
  EXPECT_EQ(json::compact(token_usage_to_value(std::optional<TokenUsage>())), "null");
  EXPECT_EQ(
      json::compact(token_usage_to_value(std::optional<TokenUsage>(TokenUsage{1, 2, 3, 4, kMax}))),
      R"({"cache_creation_input_tokens":18446744073709551615,"cache_read_input_tokens":4,)"
      R"("input_tokens":1,"output_tokens":2,"total_tokens":3})");
}

TEST(TokenUsageTest, Reads) {
  const struct {
    std::string input;
    TokenUsage usage;
  } cases[] = {
      {R"({"input_tokens":null})", {}},
      {R"({"output_tokens":5,"prompt_tokens":9})", {.output_tokens = 5}},
      {R"([1,2])", {.input_tokens = 1, .output_tokens = 2}},
      {R"([null,null,null,null,7])", {.cache_creation_input_tokens = 7}},
  };
  for (const auto& c : cases) {
    auto usage = json::read<TokenUsage>(c.input);
    // Stops the test on a failed read, since the result may not be dereferenced then.
    ASSERT_TRUE(usage) << c.input << ": " << usage.error().text();
    EXPECT_EQ(*usage, c.usage) << c.input;
  }
  // Columns start at 1 and point at the end of the bad number or string: -1 ends at column 18. The
  // last string is the path of the member, empty when the error concerns the whole value.
  expect_read_failures<TokenUsage>({
      {R"({"input_tokens":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 18",
       "input_tokens"},
      {R"({"total_tokens":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 19", "total_tokens"},
      {R"({"output_tokens":"3"})", "invalid type: string \"3\", expected u64 at line 1 column 20",
       "output_tokens"},
      {R"([1,2,3,4,5,6])", "trailing characters at line 1 column 12", ""},
  });
}

TEST(TokenUsageTest, HasAny) {
  EXPECT_FALSE(token_usage_has_any(TokenUsage{}));
  // Presence decides, not size, so a reported 0 counts.
  EXPECT_TRUE(token_usage_has_any(TokenUsage{.cache_read_input_tokens = 0}));
}

// Without a reported total the total is recomputed: output 50 replaces 1, and 10 + 50 gives 60
// instead of the stale 11.
TEST(TokenUsageTest, MergeFoldsNewerCountsIn) {
  const struct {
    const char* name;
    std::optional<TokenUsage> running;
    TokenUsage newer;
    std::optional<TokenUsage> merged;
  } cases[] = {
      {"first report",
       std::nullopt,
       {.input_tokens = 10, .output_tokens = 1},
       TokenUsage{.input_tokens = 10, .output_tokens = 1, .total_tokens = 11}},
      {"stream end replaces output and recomputes the total",
       TokenUsage{.input_tokens = 10, .output_tokens = 1, .total_tokens = 11},
       {.output_tokens = 50},
       TokenUsage{.input_tokens = 10, .output_tokens = 50, .total_tokens = 60}},
      {"a reported total wins over the sum",
       TokenUsage{.input_tokens = 10, .output_tokens = 1},
       {.output_tokens = 5, .total_tokens = 99},
       TokenUsage{.input_tokens = 10, .output_tokens = 5, .total_tokens = 99}},
      {"no total without both parts",
       std::nullopt,
       {.output_tokens = 5},
       TokenUsage{.output_tokens = 5}},
      {"cache counts are replaced, others kept",
       TokenUsage{.cache_read_input_tokens = 4, .cache_creation_input_tokens = 2},
       {.cache_read_input_tokens = 8},
       TokenUsage{.cache_read_input_tokens = 8, .cache_creation_input_tokens = 2}},
      {"an empty report leaves no usage", std::nullopt, {}, std::nullopt},
      {"an empty report keeps the running usage",
       TokenUsage{.input_tokens = 3},
       {},
       TokenUsage{.input_tokens = 3}},
      {"a sum past the range saturates",
       std::nullopt,
       {.input_tokens = kMax, .output_tokens = 2},
       TokenUsage{.input_tokens = kMax, .output_tokens = 2, .total_tokens = kMax}},
  };
  for (const auto& c : cases) {
    // Merging changes its first argument in place, so it works on a copy of the constant row.
    std::optional<TokenUsage> running = c.running;
    merge_token_usage(running, c.newer);
    EXPECT_EQ(running, c.merged) << c.name;
  }
}

// The total is summed from reported totals only: input 3 and output 1 + 4 = 5 leave it at the
// reported 9, not 8. Past the range, kMax + 1 stays kMax instead of wrapping to 0.
TEST(TokenUsageTest, AddSumsEachCountOnlyWhereReported) {
  const struct {
    const char* name;
    std::optional<TokenUsage> sum;
    TokenUsage part;
    std::optional<TokenUsage> added;
  } cases[] = {
      {"first part", std::nullopt, {.input_tokens = 3}, TokenUsage{.input_tokens = 3}},
      {"counts add; one reported by a single part stays its own",
       TokenUsage{.input_tokens = 3, .output_tokens = 1},
       {.output_tokens = 4, .total_tokens = 9},
       TokenUsage{.input_tokens = 3, .output_tokens = 5, .total_tokens = 9}},
      {"a reported 0 is a count",
       std::nullopt,
       {.cache_read_input_tokens = 0},
       TokenUsage{.cache_read_input_tokens = 0}},
      {"an empty part leaves no sum", std::nullopt, {}, std::nullopt},
      {"a sum past the range saturates",
       TokenUsage{.input_tokens = kMax},
       {.input_tokens = 1},
       TokenUsage{.input_tokens = kMax}},
  };
  for (const auto& c : cases) {
    std::optional<TokenUsage> sum = c.sum;
    add_token_usage(sum, c.part);
    // Comparing optionals also tells an unset sum from a set one without counts.
    EXPECT_EQ(sum, c.added) << c.name;
  }
}

}  // namespace
}  // namespace korvend::records
