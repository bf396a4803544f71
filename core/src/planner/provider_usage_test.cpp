/*
 * Feeds small JSON texts to the three usage readers and compares the resulting records, covering
 * where the total comes from, which naming wins and which inputs count as no usage.
 */
#include "core/src/planner/provider_usage.hpp"

#include <gtest/gtest.h>

namespace korvend::planner {
namespace {

using nlohmann::json;
using records::TokenUsage;

TEST(ProviderUsageTest, ReadersOfEachNaming) {
  // Both counts are present, so the total is 7 + 3 = 10 and the reported 99 is ignored.
  EXPECT_EQ(parse_anthropic_usage(json::parse(
                R"({"usage":{"input_tokens":7,"output_tokens":3,"total_tokens":99,
                    "cache_read_input_tokens":1,"cache_creation_input_tokens":2}})")),
            (TokenUsage{.input_tokens = 7,
                        .output_tokens = 3,
                        .total_tokens = 10,
                        .cache_read_input_tokens = 1,
                        .cache_creation_input_tokens = 2}));
  // Without an input count there is nothing to add, so the reported 9 becomes the total.
  EXPECT_EQ(parse_anthropic_usage(json::parse(R"({"usage":{"output_tokens":3,"total_tokens":9}})")),
            (TokenUsage{.output_tokens = 3, .total_tokens = 9}));
  EXPECT_EQ(parse_openai_usage(json::parse(
                R"({"usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17,
                    "prompt_tokens_details":{"cached_tokens":4}}})")),
            (TokenUsage{.input_tokens = 12,
                        .output_tokens = 5,
                        .total_tokens = 17,
                        .cache_read_input_tokens = 4}));
  // Mixes the namings: 9 comes from input_tokens, 2 from the completion_tokens fallback, and the
  // total is their sum, 11. Both details objects are present, so the cached count is 1 from the
  // first one, not 5.
  EXPECT_EQ(
      parse_usage_object(json::parse(
          R"({"input_tokens":9,"completion_tokens":2,"input_tokens_details":{"cached_tokens":1},
                    "prompt_tokens_details":{"cached_tokens":5}})")),
      (TokenUsage{.input_tokens = 9,
                  .output_tokens = 2,
                  .total_tokens = 11,
                  .cache_read_input_tokens = 1}));
  // Counts that are not unsigned integers are absent; no count is no usage.
  for (const char* none : {R"({})", R"({"usage":null})", R"({"usage":{"input_tokens":-1}})",
                           R"({"usage":{"input_tokens":1.5,"output_tokens":"2"}})"}) {
    // For {"usage":null} the member is found, but each count on a non-object is absent, so the
    // result is the same as for a missing member.
    EXPECT_EQ(parse_anthropic_usage(json::parse(none)), std::nullopt) << none;
    EXPECT_EQ(parse_openai_usage(json::parse(none)), std::nullopt) << none;
  }
}

}  // namespace
}  // namespace korvend::planner
