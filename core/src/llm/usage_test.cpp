// The usage readers over the providers' usage objects.
#include "core/src/llm/usage.hpp"

#include <gtest/gtest.h>

namespace korvend::llm {
namespace {

using Json = nlohmann::json;

// Each case is a whole event, so the lookup of the "usage" member is tested along with the counts.
// The first case reports a total of 99 and expects 10, which shows that 7 + 3 wins over the
// reported number when both sides are known.
TEST(UsageTest, AnthropicStyle) {
  struct Case {
    const char* name;
    Json event;
    // None demands that the parser return no usage at all, which differs from a TokenUsage whose
    // counts are all unset.
    std::optional<TokenUsage> want;
  };
  const Case cases[] = {
      {"input and output give the total",
       {{"usage",
         {{"input_tokens", 7},
          {"output_tokens", 3},
          {"total_tokens", 99},
          {"cache_read_input_tokens", 2},
          {"cache_creation_input_tokens", 1}}}},
       TokenUsage{.input_tokens = 7,
                  .output_tokens = 3,
                  .total_tokens = 10,
                  .cache_read_input_tokens = 2,
                  .cache_creation_input_tokens = 1}},
      {"output alone keeps the reported total",
       {{"usage", {{"output_tokens", 50}, {"total_tokens", 60}}}},
       TokenUsage{.output_tokens = 50, .total_tokens = 60}},
      {"non-integers count as absent",
       {{"usage",
         {{"input_tokens", -1}, {"output_tokens", 2.5}, {"cache_read_input_tokens", "4"}}}},
       std::nullopt},
      {"usage that is not an object", {{"usage", 5}}, std::nullopt},
      {"no usage", {{"type", "message_stop"}}, std::nullopt},
      {"not an object", Json::array({1}), std::nullopt},
      {"OpenAI names are not read", {{"usage", {{"prompt_tokens", 5}}}}, std::nullopt},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed name tells which case failed,
  // since all of them share this line.
  for (const Case& c : cases) EXPECT_EQ(parse_anthropic_usage(c.event), c.want) << c.name;
}

// The counterpart for the OpenAI names. Its totals differ from the Anthropic rule in two ways: 1 +
// 1 with a reported 9 stays 9, and without a reported total none is derived.
TEST(UsageTest, OpenAiStyle) {
  struct Case {
    const char* name;
    Json event;
    std::optional<TokenUsage> want;
  };
  const Case cases[] = {
      {"final chunk with cached tokens",
       {{"choices", Json::array()},
        {"usage",
         {{"prompt_tokens", 12},
          {"completion_tokens", 5},
          {"total_tokens", 17},
          {"prompt_tokens_details", {{"cached_tokens", 4}}}}}},
       TokenUsage{.input_tokens = 12,
                  .output_tokens = 5,
                  .total_tokens = 17,
                  .cache_read_input_tokens = 4}},
      // The reported total is taken as it is, never recomputed.
      {"total as reported",
       {{"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 9}}}},
       TokenUsage{.input_tokens = 1, .output_tokens = 1, .total_tokens = 9}},
      {"no total stays without one",
       {{"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}}}},
       TokenUsage{.input_tokens = 1, .output_tokens = 1}},
      {"null usage", {{"usage", nullptr}}, std::nullopt},
      {"Anthropic names are not read", {{"usage", {{"input_tokens", 5}}}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_openai_usage(c.event), c.want) << c.name;
}

// These cases pass the usage object itself, with no event around it. A reported 15 gives way to 10
// + 4 = 14. In the mixed case the text "x" is no count, so output comes from `completion_tokens`,
// and the total 5 + 7 = 12 shows that the sum is made after the names are resolved.
TEST(UsageTest, UsageObjectEitherNaming) {
  struct Case {
    const char* name;
    Json usage;
    std::optional<TokenUsage> want;
  };
  const Case cases[] = {
      {"Responses naming",
       {{"input_tokens", 10},
        {"output_tokens", 4},
        {"total_tokens", 15},
        {"input_tokens_details", {{"cached_tokens", 3}}}},
       TokenUsage{.input_tokens = 10,
                  .output_tokens = 4,
                  .total_tokens = 14,
                  .cache_read_input_tokens = 3}},
      {"chat naming",
       {{"prompt_tokens", 8},
        {"completion_tokens", 2},
        {"prompt_tokens_details", {{"cached_tokens", 1}}}},
       TokenUsage{.input_tokens = 8,
                  .output_tokens = 2,
                  .total_tokens = 10,
                  .cache_read_input_tokens = 1}},
      {"the first naming wins, the second fills a gap",
       {{"input_tokens", 5},
        {"prompt_tokens", 6},
        {"output_tokens", "x"},
        {"completion_tokens", 7}},
       TokenUsage{.input_tokens = 5, .output_tokens = 7, .total_tokens = 12}},
      {"input details present without a count hide the prompt details",
       {{"total_tokens", 3},
        {"input_tokens_details", Json::object()},
        {"prompt_tokens_details", {{"cached_tokens", 1}}}},
       TokenUsage{.total_tokens = 3}},
      {"cache creation is never read", {{"cache_creation_input_tokens", 2}}, std::nullopt},
      {"not an object", "usage", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_usage_object(c.usage), c.want) << c.name;
}

TEST(UsageTest, HugeCountsSaturateTheSum) {
  // Unchecked, this sum would wrap around to 1.
  Json event = {{"usage", {{"input_tokens", UINT64_MAX}, {"output_tokens", 2}}}};
  std::optional<TokenUsage> usage = parse_anthropic_usage(event);
  // ASSERT ends the test here when there is no usage, so the dereference below is not reached with
  // an empty optional.
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->total_tokens, UINT64_MAX);
}

// The reports of an Anthropic-style stream folded together: the early
// total does not survive the later output count.
TEST(UsageTest, StreamReportsMerge) {
  // Starts without a usage, as a stream does before its first report.
  std::optional<TokenUsage> running;
  for (const Json& event :
       {Json{{"type", "message_start"},
             {"message", {{"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}},
        Json{{"type", "message_delta"}, {"usage", {{"output_tokens", 50}}}}}) {
    // The opening event keeps its usage inside "message", the later one at its own top level. The
    // parser looks only at a direct "usage" member, so the right holder has to be picked first.
    // The contains check must come before the lookup, because operator[] on a const JSON object
    // requires the key to exist.
    const Json& holder = event.contains("message") ? event["message"] : event;
    if (std::optional<TokenUsage> usage = parse_anthropic_usage(holder)) {
      // The first report is 10 in, 1 out, total 11. The second has 50 out and neither input nor
      // total, so the expected 60 can only come from the merge working the total out again from 10
      // and 50.
      records::merge_token_usage(running, *usage);
    }
  }
  EXPECT_EQ(running, (TokenUsage{.input_tokens = 10, .output_tokens = 50, .total_tokens = 60}));
}

}  // namespace
}  // namespace korvend::llm
