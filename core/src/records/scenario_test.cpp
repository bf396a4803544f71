/*
 * Pins the JSON forms of scenario turns, cases and suites and of eval-suite case requests, by
 * comparing whole texts and exact error messages. Records are read in both accepted shapes, an
 * object with named keys or an array with values in declaration order, so reordering members in a
 * table changes what an array means. The suite file's text is also read back and must give an
 * equal suite.
 */
#include "core/src/records/scenario.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/src/json_writer.hpp"
#include "core/src/records/read_cases.hpp"

namespace korvend::records {
namespace {

using testing::expect_read_failures;

// Only the two required keys are given, so the other four members come from the struct's own
// initializers, such as 0.7 and 120. The defaults are then written out, unlike the absent rubric.
TEST(ScenarioCaseTest, DefaultsAndWrittenForm) {
  auto c = json::read<ScenarioCase>(
      R"({"case_id":"c1","turns":[{"prompt":"Quote AAPL"}],"notes":"ignored"})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->expectations, TrajectoryExpectations{});
  EXPECT_EQ(c->min_score, 0.7);
  EXPECT_EQ(c->answer_rubric, std::nullopt);
  EXPECT_EQ(c->timeout_secs, 120u);
  // The unknown key is not written back; the rubric is left out when none.
  EXPECT_EQ(json::compact(scenario_case_to_value(*c)),
            R"({"case_id":"c1","expectations":{"expected_tools":[],"forbidden_tool_prefixes":[],)"
            R"("required_readbacks":[]},"min_score":0.7,"timeout_secs":120,)"
            R"("turns":[{"prompt":"Quote AAPL"}]})");
}

TEST(ScenarioCaseTest, TurnsReadNullsAsNoneAndWriteOnlyWhatTheyHave) {
  const struct {
    std::string input;
    std::string written;
  } cases[] = {
      {R"({"prompt":"p"})", R"({"prompt":"p"})"},
      {R"({"prompt":"p","expectations":null,"min_score":null})", R"({"prompt":"p"})"},
      {R"(["p",[["quote"]],1])",
       R"({"expectations":{"expected_tools":["quote"],"forbidden_tool_prefixes":[],)"
       R"("required_readbacks":[]},"min_score":1.0,"prompt":"p"})"},
      {R"({"min_score":0.25,"prompt":"p","expectations":{}})",
       R"({"expectations":{"expected_tools":[],"forbidden_tool_prefixes":[],)"
       R"("required_readbacks":[]},"min_score":0.25,"prompt":"p"})"},
  };
  for (const auto& c : cases) {
    auto turn = json::read<ScenarioTurn>(c.input);
    ASSERT_TRUE(turn) << c.input << ": " << turn.error().text();
    EXPECT_EQ(json::compact(json::to_value(*turn)), c.written) << c.input;
  }
}

// Many inputs also lack case_id or turns, yet the bad value is what gets reported: reading stops
// at the first failure, and missing fields are looked for only at the closing brace. A duplicate
// key fails as soon as its name is read, at column 33, before its value. A case's expectations and
// min_score are not optional members, so null is a type error here although a turn accepts it.
TEST(ScenarioCaseTest, ReadingErrors) {
  expect_read_failures<ScenarioCase>({
      {R"({"turns":[]})", "missing field `case_id` at line 1 column 12", ""},
      {R"({"case_id":"c"})", "missing field `turns` at line 1 column 15", ""},
      {R"({"case_id":"c","turns":[],"turns":[]})", "duplicate field `turns` at line 1 column 33",
       ""},
      {R"(["c"])",
       "invalid length 1, expected struct ScenarioCase with 6 elements at line 1 "
       "column 5",
       ""},
      {R"({"expectations":null})",
       "invalid type: null, expected struct TrajectoryExpectations at line 1 column 20",
       "expectations"},
      {R"({"expectations":"tools"})",
       "invalid type: string \"tools\", expected struct TrajectoryExpectations at line 1 column 23",
       "expectations"},
      {R"({"min_score":null})", "invalid type: null, expected f64 at line 1 column 17",
       "min_score"},
      {R"({"timeout_secs":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 18",
       "timeout_secs"},
      {R"({"timeout_secs":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 19", "timeout_secs"},
      {R"({"timeout_secs":null})", "invalid type: null, expected u64 at line 1 column 20",
       "timeout_secs"},
      {R"({"turns":[{"min_score":1}]})", "missing field `prompt` at line 1 column 25", "turns[0]"},
      {R"({"turns":[[]]})",
       "invalid length 0, expected struct ScenarioTurn with 3 elements at line 1 column 12",
       "turns[0]"},
      {R"({"turns":[{"prompt":"p","expectations":{"expected_tools":[1]}}]})",
       "invalid type: integer `1`, expected a string at line 1 column 59",
       "turns[0].expectations.expected_tools[0]"},
  });
}

TEST(ScenarioSuiteTest, DescriptionIsOptionalOnlyInTheObjectForm) {
  auto suite = scenario_suite_from_text(R"({"suite_id":"s","cases":[]})");
  ASSERT_TRUE(suite) << suite.error().text();
  EXPECT_EQ(suite->description, std::nullopt);
  EXPECT_EQ(json::compact(scenario_suite_to_value(*suite)),
            R"({"cases":[],"description":null,"suite_id":"s"})");

  // The array form has no names, so null must hold the description's place; the result equals the
  // object that left the key out.
  auto array = scenario_suite_from_text(R"(["s",null,[]])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(*array, *suite);

  // In ["s",[]] the empty list lands in the description's position and fails as a non-string at
  // path [1]. In ["s","d"] the description is filled and the required cases are what is lacking.
  expect_read_failures<ScenarioSuite>({
      {R"(["s","d"])",
       "invalid length 2, expected struct ScenarioSuite with 3 elements at line 1 column 9", ""},
      {R"(["s",[]])", "invalid type: sequence, expected a string at line 1 column 5", "[1]"},
      {R"(["s"])",
       "invalid length 1, expected struct ScenarioSuite with 3 elements at line 1 "
       "column 5",
       ""},
      {R"({"suite_id":"s"})", "missing field `cases` at line 1 column 16", ""},
      {R"({"cases":[]})", "missing field `suite_id` at line 1 column 12", ""},
      {R"({"suite_id":"s","description":5,"cases":[]})",
       "invalid type: integer `5`, expected a string at line 1 column 31", "description"},
      {R"({"suite_id":"s","cases":[{"case_id":"c","turns":[],"min_score":"high"}]})",
       "invalid type: string \"high\", expected f64 at line 1 column 69", "cases[0].min_score"},
  });
}

TEST(ScenarioSuiteTest, RegressionSuiteTextIsIndentedInDeclarationOrder) {
  ScenarioSuite suite{"regression", std::nullopt, {}};
  ScenarioCase c;
  c.case_id = "session-1";
  // The braces fill members by position: the second turn's "trade." goes into
  // forbidden_tool_prefixes, the middle of the three lists, and 1.0 is its own min_score.
  c.turns = {ScenarioTurn{"Quote AAPL", std::nullopt, std::nullopt},
             ScenarioTurn{"Buy 1", TrajectoryExpectations{{}, {"trade."}, {}}, 1.0}};
  c.expectations.expected_tools = {"quote"};
  // Stored as a double, so the text shows 1.0 and not 1.
  c.min_score = 1;
  c.answer_rubric = "Mentions the price";
  suite.cases.push_back(c);

  const std::string text = scenario_suite_to_text(suite);
  EXPECT_EQ(text,
            "{\n"
            "  \"suite_id\": \"regression\",\n"
            "  \"description\": null,\n"
            "  \"cases\": [\n"
            "    {\n"
            "      \"case_id\": \"session-1\",\n"
            "      \"turns\": [\n"
            "        {\n"
            "          \"prompt\": \"Quote AAPL\"\n"
            "        },\n"
            "        {\n"
            "          \"prompt\": \"Buy 1\",\n"
            "          \"expectations\": {\n"
            "            \"expected_tools\": [],\n"
            "            \"forbidden_tool_prefixes\": [\n"
            "              \"trade.\"\n"
            "            ],\n"
            "            \"required_readbacks\": []\n"
            "          },\n"
            "          \"min_score\": 1.0\n"
            "        }\n"
            "      ],\n"
            "      \"expectations\": {\n"
            "        \"expected_tools\": [\n"
            "          \"quote\"\n"
            "        ],\n"
            "        \"forbidden_tool_prefixes\": [],\n"
            "        \"required_readbacks\": []\n"
            "      },\n"
            "      \"min_score\": 1.0,\n"
            "      \"answer_rubric\": \"Mentions the price\",\n"
            "      \"timeout_secs\": 120\n"
            "    }\n"
            "  ]\n"
            "}");
  // The null description reads back as none and the turn's missing keys as absent, so no
  // information is lost on the way through the file's text.
  auto back = scenario_suite_from_text(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, suite);
  EXPECT_EQ(regression_suite_path("/data/evals"), "/data/evals/regression.suite.json");
}

TEST(EvalSuiteCaseRequestTest, MinScoreIsRequiredListsAreNot) {
  // One list mixes both shapes. In the array form min_score comes last, so the three lists before
  // it must be given even when empty, as in ["d","t",["quote"],[],[],0.5].
  auto request = json::read<std::vector<EvalSuiteCaseRequest>>(
      R"([{"case_id":"c","session_id":"s","min_score":1},["d","t",["quote"],[],[],0.5]])");
  ASSERT_TRUE(request) << request.error().text();
  ASSERT_EQ(request->size(), 2u);
  EXPECT_EQ((*request)[0].min_score, 1.0);
  EXPECT_TRUE((*request)[0].expected_tools.empty());
  EXPECT_EQ((*request)[1].expected_tools, std::vector<std::string>{"quote"});
  // The struct's initial 0.0 does not make min_score optional for the reader: the table marks it
  // required, and null is refused too.
  expect_read_failures<EvalSuiteCaseRequest>({
      {R"({"case_id":"c","session_id":"s"})", "missing field `min_score` at line 1 column 32", ""},
      {R"(["c","s"])",
       "invalid length 2, expected struct EvalSuiteCaseRequest with 6 elements at line 1 "
       "column 9",
       ""},
      {R"({"case_id":"c","session_id":"s","min_score":null})",
       "invalid type: null, expected f64 at line 1 column 48", "min_score"},
  });
}

}  // namespace
}  // namespace korvend::records
