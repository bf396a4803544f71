/*
 * Exercises the brief check mostly from JSON text, so that reading the request and judging it are
 * tested together. The helper check parses a body and returns its report; the behaviour test
 * builds requests directly, and the last test covers parsing alone. The tables sit on the edges of
 * the thresholds and compare the notes word for word, so rewording a message in the checker means
 * changing it here as well.
 */
#include "core/src/eval/brief_quality.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvend::eval {
namespace {

// EXPECT_TRUE does not end the function, so a body that fails to parse is recorded as a failure
// and then yields a default report. The error text is only evaluated when the expectation fails.
BriefQualityReport check(std::string_view body) {
  json::ReadResult<BriefQualityRequest> request = json::read<BriefQualityRequest>(body);
  EXPECT_TRUE(request) << body << ": " << request.error().text();
  return request ? check_brief_quality(*request) : BriefQualityReport{};
}

TEST(BriefQualityTest, PolicyVerdictComparesTheDecisionsByteForByte) {
  // The "buy " row expects two spaces in its note, one from the decision and one from the message.
  // Two empty decisions count as equal.
  const struct {
    const char* body;
    bool consistent;
    const char* note;
  } cases[] = {
      {R"({"brief_decision":"buy","expected_decision":"buy"})", true,
       "policy decision matches rule engine"},
      {R"({"brief_decision":"buy","expected_decision":"Buy"})", false,
       "brief claims buy but rule engine returns Buy"},
      {R"({"brief_decision":"buy ","expected_decision":"buy"})", false,
       "brief claims buy  but rule engine returns buy"},
      {R"({"brief_decision":"","expected_decision":""})", true,
       "policy decision matches rule engine"},
  };
  for (const auto& c : cases) {
    BriefQualityReport report = check(c.body);
    EXPECT_EQ(report.policy_consistent, c.consistent) << c.body;
    EXPECT_EQ(report.policy_note, c.note) << c.body;
  }
}

TEST(BriefQualityTest, EvidenceIssuesInTheirOrder) {
  // Equal decisions in each row, as the policy verdict is not under test here.
  const std::string decisions = R"("brief_decision":"a","expected_decision":"a")";
  // A win rate of null counts as not cited. Samples 4 and 5 lie on either side of the limit, and a
  // backtest clears the win rate issue but not the sample one.
  const struct {
    std::string members;
    const char* note;  // empty when the evidence is real
  } cases[] = {
      {"", "no indicator evidence cited"},
      {R"("has_indicators":true)", ""},
      {R"("cited_win_rate":0.6,"cited_sample":3)",
       "win rate cited but no backtest data present; sample size 3 < 5, win rate unreliable; "
       "no indicator evidence cited"},
      {R"("cited_win_rate":0.6,"has_backtest":true,"has_indicators":true)", ""},
      {R"("cited_win_rate":null,"has_indicators":true)", ""},
      {R"("cited_sample":5,"has_indicators":true)", ""},
      {R"("cited_sample":0,"has_indicators":true)", "sample size 0 < 5, win rate unreliable"},
      {R"("cited_sample":4,"cited_win_rate":1,"has_backtest":true,"has_indicators":true)",
       "sample size 4 < 5, win rate unreliable"},
  };
  for (const auto& c : cases) {
    // The comma is added only when there are further members; a trailing one would make the body
    // invalid JSON.
    std::string body = "{" + decisions + (c.members.empty() ? "" : "," + c.members) + "}";
    BriefQualityReport report = check(body);
    EXPECT_EQ(report.evidence_real, std::string(c.note).empty()) << body;
    EXPECT_EQ(report.evidence_note,
              std::string(c.note).empty() ? "evidence appears real and sufficient" : c.note)
        << body;
  }
}

TEST(BriefQualityTest, BehaviouralVerdictFirstMatchingRuleWins) {
  // Each limit is tested on both sides: cooldown 3600 and 3601 at count 2, then counts 4 and 5
  // without a cooldown. 4294967295 is the largest count the 32-bit field holds.
  const struct {
    std::uint32_t pattern;
    std::uint64_t cooldown;
    const char* note;  // empty when proportional
  } cases[] = {
      {0, 0, ""},
      {2, 3601, "cooldown 3601s disproportionate for pattern seen 2 times"},
      {2, 3600, ""},
      {0, 86400, "cooldown 86400s disproportionate for pattern seen 0 times"},
      {3, 999999, ""},
      {4, 0, ""},
      {5, 0, "no cooldown for pattern seen 5 times \u2014 too lenient"},
      {4294967295u, 0, "no cooldown for pattern seen 4294967295 times \u2014 too lenient"},
      {5, 1, ""},
  };
  for (const auto& c : cases) {
    // The evidence verdict is false here for want of indicators, which does not matter since only
    // the behaviour fields are compared.
    BriefQualityRequest request{.brief_decision = "a",
                                .expected_decision = "a",
                                .pattern_count = c.pattern,
                                .cooldown_secs = c.cooldown};
    BriefQualityReport report = check_brief_quality(request);
    std::string note = c.note;
    EXPECT_EQ(report.behavioral_reasonable, note.empty()) << c.pattern << "/" << c.cooldown;
    EXPECT_EQ(report.behavioral_note, note.empty() ? "behavioral verdict is proportional" : note)
        << c.pattern << "/" << c.cooldown;
  }
}

TEST(BriefQualityTest, ScoreIsTheShareOfTrueVerdicts) {
  // Omitted members default to false or 0, which decides several rows. Without has_indicators the
  // evidence fails, hence 2/3 in the first. A pattern_count of 9 meets a default cooldown of 0 and
  // fails too, hence 0.0. In the last row 7200 seconds for a pattern seen once is over the limit.
  const struct {
    const char* body;
    double score;
  } cases[] = {
      {R"({"brief_decision":"buy","expected_decision":"buy"})", 2.0 / 3.0},
      {R"({"brief_decision":"buy","expected_decision":"buy","has_indicators":true})", 1.0},
      {R"({"brief_decision":"a","expected_decision":"b","pattern_count":9})", 0.0},
      {R"({"brief_decision":"a","expected_decision":"b"})", 1.0 / 3.0},
      // The array form: the eight members in order.
      {R"(["a","a",0.6,10,true,true,5,60])", 1.0},
      {R"(["a","b",null,null,false,false,1,7200])", 0.0},
  };
  // Exact equality works because both sides are the same division of a small whole number by 3.0.
  for (const auto& c : cases) EXPECT_EQ(check(c.body).quality_score, c.score) << c.body;

  // Compares the full text, so member names, sorted order and the printed digits of 2/3 are all
  // pinned down.
  EXPECT_EQ(brief_quality_report_to_value(check(cases[0].body)).dump(),
            R"({"behavioral_note":"behavioral verdict is proportional",)"
            R"("behavioral_reasonable":true,"evidence_note":"no indicator evidence cited",)"
            R"("evidence_real":false,"policy_consistent":true,)"
            R"("policy_note":"policy decision matches rule engine",)"
            R"("quality_score":0.6666666666666666})");
}

TEST(BriefQualityTest, BodiesThatDoNotFitAreRefused) {
  // In turn: a missing required member, a repeated one, a count one above the 32-bit maximum, two
  // negative values for unsigned fields, a string for a bool, an array with a ninth element, and a
  // bare string.
  for (const char* body : {
           R"({"brief_decision":"a"})",
           R"({"brief_decision":"a","expected_decision":"a","brief_decision":"b"})",
           R"({"brief_decision":"a","expected_decision":"a","pattern_count":4294967296})",
           R"({"brief_decision":"a","expected_decision":"a","cooldown_secs":-1})",
           R"({"brief_decision":"a","expected_decision":"a","cited_sample":-3})",
           R"({"brief_decision":"a","expected_decision":"a","has_backtest":"yes"})",
           R"(["a","a",0.6,10,true,true,5,60,1])",
           R"("buy")",
       }) {
    EXPECT_FALSE(json::read<BriefQualityRequest>(body)) << body;
  }
  // The counterpart to the refusals: the 32-bit maximum still fits, and an unknown member is
  // ignored.
  EXPECT_TRUE(json::read<BriefQualityRequest>(
      R"({"brief_decision":"a","expected_decision":"a","pattern_count":4294967295,"extra":1})"));
}

}  // namespace
}  // namespace korvend::eval
