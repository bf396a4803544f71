// Briefs as a client meets them: the rule-based verdict on a brief.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/daemon_process.hpp"

namespace korvend::testing {
namespace {

using nlohmann::json;

class BriefsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(d.wait_ready()) << d.stderr_text(); }

  DaemonProcess d;
};

TEST_F(BriefsTest, QualityCheckOfABrief) {
  const struct {
    const char* body;
    long status;
    std::string answer;  // the whole answer, or the start of a plain-text refusal
  } cases[] = {
      {R"({"brief_decision":"buy","expected_decision":"buy"})", 200,
       R"({"ok":true,"report":{"behavioral_note":"behavioral verdict is proportional",)"
       R"("behavioral_reasonable":true,"evidence_note":"no indicator evidence cited",)"
       R"("evidence_real":false,"policy_consistent":true,)"
       R"("policy_note":"policy decision matches rule engine",)"
       R"("quality_score":0.6666666666666666}})"},
      {R"(["buy","Buy",0.6,3,false,false,5,0])", 200,
       R"({"ok":true,"report":{"behavioral_note":"no cooldown for pattern seen 5 times )"
       "\u2014"
       R"( too lenient","behavioral_reasonable":false,"evidence_note":"win rate cited but no )"
       R"(backtest data present; sample size 3 < 5, win rate unreliable; no indicator evidence )"
       R"(cited","evidence_real":false,"policy_consistent":false,)"
       R"("policy_note":"brief claims buy but rule engine returns Buy","quality_score":0.0}})"},
      {R"({"brief_decision":"a","expected_decision":"a","pattern_count":4294967296})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {R"({"brief_decision":"a","expected_decision":"a","cooldown_secs":-1})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {R"({"brief_decision":"a"})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {R"({"brief_decision":)", 400, "Failed to parse the request body as JSON: "},
  };
  for (const auto& c : cases) {
    HttpResult r = d.api_call("POST", "/api/evals/brief_quality", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.answer) << c.body;
    } else {
      EXPECT_EQ(r.body.rfind(c.answer, 0), 0u) << r.body;
    }
  }
}

}  // namespace
}  // namespace korvend::testing
