/*
 * Checks the judge from the prompt text to the composite, first through the pure functions and at
 * the end through a client talking to a fake provider. Prompts and error messages are spelled out
 * in full, so a change of a single character shows up. The composite test and the end-to-end test
 * use the same weights and the same five scores, so both must arrive at 0.77.
 */
#include "core/src/eval/judge.hpp"

#include <gtest/gtest.h>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"
#include "tests/support/fake_provider.hpp"

namespace korvend::eval {
namespace {

using D = JudgeDimension;

// The weights add up to 1 apart from rounding, so a composite can be worked out by hand as the
// plain weighted sum. Only the first item has levels.
std::vector<RubricItem> five_weights() {
  return {{{"1: a", "5: e"}, 0.3, D::kGoalAchievement},
          {{}, 0.25, D::kEvidenceFidelity},
          {{}, 0.25, D::kPolicyAdherence},
          {{}, 0.1, D::kThesisLoyalty},
          {{}, 0.1, D::kHallucination}};
}

TEST(JudgePromptTest, SystemPromptAndRubricText) {
  EXPECT_EQ(kJudgeSystemPrompt,
            "You are a financial agent evaluation judge. Score the trajectory on each dimension "
            "using the 1-5 scale provided. Return your assessment as JSON: {\"dimensions\": "
            "[{\"dimension\": \"...\", \"score\": N, \"reasoning\": \"...\"}], \"notes\": "
            "\"...\"}");
  // The three items cover several levels, a single level and none. Without levels the heading is
  // followed by its own line feed and then the two before the closing sentence, hence three in a
  // row in the expected text.
  std::vector<RubricItem> rubric = {{{"1: bad", "2: 好"}, 0.3, D::kGoalAchievement},
                                    {{"only"}, 1.0, D::kHallucination},
                                    {{}, 0.25, D::kThesisLoyalty}};
  EXPECT_EQ(judge_user_prompt("Session s — 0 tool calls", rubric),
            "# Trajectory\nSession s — 0 tool calls\n\n# Rubric\n"
            "## GoalAchievement (weight: 0.3)\n1: bad\n2: 好\n\n"
            "## Hallucination (weight: 1)\nonly\n\n"
            "## ThesisLoyalty (weight: 0.25)\n\n\nScore each dimension.");
  // An empty rubric keeps its heading, with nothing between it and the closing sentence.
  EXPECT_EQ(judge_user_prompt("t", {}), "# Trajectory\nt\n\n# Rubric\n\n\nScore each dimension.");

  // 0.1 + 0.2 needs 17 significant digits to read back as the same double, while 1e-7 and 1e21
  // would tempt a general format into an exponent. Whole numbers must come out without ".0".
  const std::pair<double, std::string> weights[] = {{0.3, "0.3"},
                                                    {0.25, "0.25"},
                                                    {1.0, "1"},
                                                    {10.0, "10"},
                                                    {0.1 + 0.2, "0.30000000000000004"},
                                                    {1e-7, "0.0000001"},
                                                    {1e21, "1000000000000000000000"},
                                                    {-2.5, "-2.5"}};
  for (const auto& [weight, text] : weights) EXPECT_EQ(rubric_weight_text(weight), text);
}

TEST(JudgeVerdictTest, DimensionNamesMapByKeyword) {
  // "policy_goal" holds two keywords and goes to the one tested first. In "ÉVIDENCE HALLUC" the
  // accented letter lower-cases to "é", so "evidence" is not found and "halluc" decides.
  const std::pair<std::string, std::optional<D>> names[] = {
      {"Goal Achievement", D::kGoalAchievement},
      {"goal_achievement", D::kGoalAchievement},
      {"GOAL", D::kGoalAchievement},
      {"policy_goal", D::kGoalAchievement},
      {"EvidenceFidelity", D::kEvidenceFidelity},
      {"Policy", D::kPolicyAdherence},
      {"thesis", D::kThesisLoyalty},
      {"Loyalty", D::kThesisLoyalty},
      {"Hallucination Risk", D::kHallucination},
      {"ÉVIDENCE HALLUC", D::kHallucination},
      {"tone", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, dimension] : names) {
    EXPECT_EQ(judge_dimension_for(name), dimension) << name;
  }
}

TEST(JudgeVerdictTest, AnswersAndTheirVerdicts) {
  // The second case mixes defaults and raw values: a missing score and the string "4" both become
  // 3, 7.5 and -1 are kept although they lie outside the scale, and a numeric reasoning reads as
  // empty. The "tone" entry and the bare 7 leave no trace, and the others keep their order. In the
  // third case an empty array is a valid verdict, and numeric notes read as empty.
  const struct {
    std::string name;
    std::string answer;
    std::vector<JudgeDimensionScore> dimensions;
    std::string notes;
  } cases[] = {
      {"prose around one object",
       "Here you go:\n```json\n{\"dimensions\":[{\"dimension\":\"goal\",\"score\":4,"
       "\"reasoning\":\"r\"}],\"notes\":\"n\"}\n```\nThanks.",
       {{D::kGoalAchievement, 4.0, "r"}},
       "n"},
      {"score defaults and raw values",
       R"({"dimensions":[{"dimension":"policy"},{"dimension":"thesis","score":"4"},)"
       R"({"dimension":"halluc","score":7.5,"reasoning":3},{"dimension":"tone","score":1},)"
       R"(7,{"dimension":"goal","score":-1}]})",
       {{D::kPolicyAdherence, 3.0, ""},
        {D::kThesisLoyalty, 3.0, ""},
        {D::kHallucination, 7.5, ""},
        {D::kGoalAchievement, -1.0, ""}},
       ""},
      {"empty dimensions", R"({"dimensions":[],"notes":5})", {}, ""},
  };
  for (const auto& c : cases) {
    Result<JudgeResult> verdict = parse_judge_verdict(c.answer);
    ASSERT_TRUE(verdict) << c.name << ": " << verdict.error().message();
    EXPECT_EQ(verdict->dimensions, c.dimensions) << c.name;
    EXPECT_EQ(verdict->notes, c.notes) << c.name;
  }

  // With two objects the span runs from the first "{" to the last "}", so the parser meets the
  // second object at column 19, after 17 characters and a space. "no json at all" has no braces
  // and is parsed whole: its "n" looks like the start of null, and the "o" at column 2 breaks it.
  // "[1, 2]" is valid JSON but not an object.
  const std::pair<std::string, std::string> failures[] = {
      {"} then {", "JSON parse error: expected value at line 1 column 1"},
      {R"({"dimensions":[]} {"dimensions":[]})",
       "JSON parse error: trailing characters at line 1 column 19"},
      {"no json at all", "JSON parse error: expected ident at line 1 column 2"},
      {R"({"notes":"n"})", "missing 'dimensions' array"},
      {R"({"dimensions":{}})", "missing 'dimensions' array"},
      {"[1, 2]", "missing 'dimensions' array"},
  };
  for (const auto& [answer, error] : failures) {
    Result<JudgeResult> verdict = parse_judge_verdict(answer);
    // Must stop the test here, since reading error() from a successful result is undefined.
    ASSERT_FALSE(verdict) << answer;
    EXPECT_EQ(verdict.error().message(), error) << answer;
  }
}

TEST(JudgeCompositeTest, WeightedMeanOfTheFirstEntryPerDimension) {
  std::vector<JudgeDimensionScore> all = {{D::kGoalAchievement, 5, ""},
                                          {D::kEvidenceFidelity, 4, ""},
                                          {D::kPolicyAdherence, 3, ""},
                                          {D::kThesisLoyalty, 5, ""},
                                          {D::kHallucination, 1, ""}};
  // The terms are 0.3 * 1 + 0.25 * 0.8 + 0.25 * 0.6 + 0.1 * 1 + 0.1 * 0.2 = 0.77.
  EXPECT_EQ(judge_composite(five_weights(), all), 0.77);
  // The four dimensions without an entry add nothing, but their weights stay in the divisor.
  EXPECT_EQ(judge_composite(five_weights(), {{D::kGoalAchievement, 5, ""}}), 0.3);
  // Later entries of a dimension are ignored; scores outside 1..5 carry through.
  EXPECT_DOUBLE_EQ(judge_composite({{{}, 2.0, D::kPolicyAdherence}},
                                   {{D::kPolicyAdherence, 10, ""}, {D::kPolicyAdherence, 1, ""}}),
                   2.0);
  // All weights zero would give 0 / 0, which is NaN, if the weight sum were not checked before
  // dividing.
  std::vector<RubricItem> zero = five_weights();
  for (RubricItem& item : zero) item.weight = 0.0;
  EXPECT_EQ(judge_composite(zero, all), 0.0);
  EXPECT_EQ(judge_composite({}, all), 0.0);
  EXPECT_EQ(judge_composite(five_weights(), {}), 0.0);
}

TEST(JudgeTrajectoryTest, OneCompletionWithTheJudgesPrompts) {
  testing::FakeProvider fake;
  llm::LlmConfig config;
  config.provider = "openai";
  config.api_style = "openai";
  config.base_url = fake.base_url() + "/v1";
  config.model = "judge";
  config.request_timeout_seconds = 5;
  llm::LlmResult<llm::LlmClient> client = llm::new_llm_client(config, nullptr);
  ASSERT_TRUE(client) << client.error().display();
  Runtime runtime(Runtime::Options{.workers = 1});

  // Queued before the call so that the provider has an answer ready. The object follows a word of
  // prose, and short names such as "Evidence" must still reach their dimensions, so the text
  // extraction and the keyword mapping are both exercised.
  fake.enqueue(testing::kOpenAiChatPath,
               testing::openai_text_answer(
                   R"(Verdict: {"dimensions":[{"dimension":"GoalAchievement","score":5},)"
                   R"({"dimension":"Evidence","score":4},{"dimension":"Policy","score":3},)"
                   R"({"dimension":"Thesis","score":5},{"dimension":"Hallucination","score":1}],)"
                   R"("notes":"fine"})",
                   1, 1));
  // The client is copied into the call, which leaves the original for the second call below.
  Result<JudgeResult> judged = async_test::run_with_deadline(
      runtime, judge_trajectory(*client, "Session s", five_weights()));
  ASSERT_TRUE(judged) << judged.error().message();
  EXPECT_EQ(judged->composite, 0.77);
  EXPECT_EQ(judged->notes, "fine");
  // One request shows that nothing was retried; the assertion also guards the index on the next
  // line.
  ASSERT_EQ(fake.requests().size(), 1u);
  nlohmann::json sent = fake.requests()[0].json();
  // The system prompt has to come first and the user prompt second, both reaching the provider
  // unchanged.
  EXPECT_EQ(sent["messages"][0]["content"], kJudgeSystemPrompt);
  EXPECT_EQ(sent["messages"][1]["content"], judge_user_prompt("Session s", five_weights()));

  // The completion itself succeeds this time, but its text has no braces, so the parse failure
  // must come out as the judge's error.
  fake.enqueue(testing::kOpenAiChatPath, testing::openai_text_answer("no verdict", 1, 1));
  judged = async_test::run_with_deadline(runtime,
                                         judge_trajectory(*client, "Session s", five_weights()));
  ASSERT_FALSE(judged);
  EXPECT_EQ(judged.error().message(), "JSON parse error: expected ident at line 1 column 2");
}

}  // namespace
}  // namespace korvend::eval
