/*
 * Tests the nightly evaluation from the journal file to the stored record and the broadcast
 * summary. The fixture holds a daemon state in a temporary folder and a fake model provider; a
 * test writes tool calls to the journal, queues the provider's answers, and calls run(), which
 * drives one evaluation and hands back the summary while collecting the warnings. Answers are used
 * up in the order the sessions are judged, most recent first, so a test has to queue them in that
 * order.
 */
#include "daemon/src/evals/nightly_regression.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "base/src/async/test_support.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/log.hpp"
#include "core/src/records/journal.hpp"
#include "daemon/src/state_testing.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"

namespace korvend::daemon {
namespace {

using korvend::testing::FakeProvider;
using korvend::testing::kOpenAiChatPath;
using store::testing::TempDir;

// Builds the judge's answer as a fenced JSON block. The dimension names are loose spellings, such
// as "evidence" for EvidenceFidelity, so the tests also cover how names are matched. Takes at most
// five scores, one for each name; fewer give a verdict that lacks the later dimensions.
std::string verdict(const std::vector<int>& scores) {
  const char* names[] = {"Goal Achievement", "evidence", "Policy", "thesis", "Hallucination Risk"};
  nlohmann::json dimensions = nlohmann::json::array();
  for (std::size_t i = 0; i < scores.size(); ++i) {
    dimensions.push_back({{"dimension", names[i]}, {"score", scores[i]}, {"reasoning", "r"}});
  }
  return "```json\n" + nlohmann::json{{"dimensions", dimensions}, {"notes", "n"}}.dump() + "\n```";
}

class NightlyRegressionTest : public ::testing::Test {
 protected:
  NightlyRegressionTest() : state(testing::make_test_state(tmp.path())) {}

  // The "regular" profile start-up would have loaded, at `base_url`.
  void use_judge(const std::string& base_url) {
    // The services are copied, changed and swapped in as a whole, so the object the state pointed
    // to before stays as it was. Call this before run(), which passes the evaluation its own copy
    // of the state.
    auto models = std::make_shared<ModelServices>(*state.models);
    llm::LlmConfig config;
    config.provider = "openai";
    config.api_style = "openai";
    config.base_url = base_url + "/v1";
    config.model = "judge";
    config.request_timeout_seconds = 5;
    models->llm_config = std::make_shared<const llm::LlmConfig>(config);
    state.models = std::move(models);
  }
  void add_call(const std::string& session, const std::string& tool = "t",
                const std::string& decision = "allow", const std::string& result = "ok") {
    // Every record has the same timestamp, so the order of the add_call calls alone decides which
    // session is the most recent.
    records::ToolAuditRecord record{.timestamp_ms = 1,
                                    .session_id = session,
                                    .connector_id = "c",
                                    .tool_name = tool,
                                    .source = "chat",
                                    .decision = decision,
                                    .deny_reason = std::nullopt,
                                    .result_status = result,
                                    .args_digest = "sha256:00",
                                    .result_digest = std::nullopt};
    ASSERT_TRUE(records::append_journal_record(state.config->tool_audit_path, record));
  }
  // Runs one evaluation; the summary it broadcast, or null. The warnings it
  // logged about a session are in `warnings` (message and session id); the
  // model transport's warnings of its retries name none.
  nlohmann::json run() {
    // The subscription has to exist before the evaluation starts, or the event would be sent with
    // no receiver to hold it.
    auto receiver = state.dashboard->channel.subscribe();
    warnings.clear();
    log::set_line_writer([this](std::string_view line) {
      nlohmann::json record = nlohmann::json::parse(line);
      if (record["level"] == "WARN" && record["fields"].contains("session_id")) {
        warnings.push_back(record["fields"]["message"].get<std::string>() + " @" +
                           record["fields"]["session_id"].get<std::string>());
      }
    });
    async_test::run_with_deadline(rt, run_nightly_eval_regression(state));
    // The writer captures the fixture, so it is taken off as soon as the run is over.
    log::set_line_writer(nullptr);
    // No waiting is needed: the evaluation has finished, so an event that was going to be sent is
    // already there.
    auto item = receiver.try_recv();
    if (!item) return nullptr;
    auto* value = std::get_if<nlohmann::json>(&*item);
    return value ? *value : nullptr;
  }
  // A missing file reads as empty text, so a test can check that nothing was written without
  // looking for the file first.
  std::string eval_runs() const {
    return std::filesystem::exists(state.config->eval_runs_path)
               ? korvend::testing::read_file(state.config->eval_runs_path)
               : "";
  }
  std::vector<std::string> prompted_sessions() const {
    std::vector<std::string> out;
    for (const auto& request : fake.requests_to(kOpenAiChatPath)) {
      // The second message holds the trajectory text. Cutting "# Trajectory\nSession C — 1 tool
      // calls..." at the dash and dropping the fixed prefix leaves "C".
      std::string prompt = request.json()["messages"][1]["content"];
      out.push_back(
          prompt.substr(0, prompt.find(" \u2014")).substr(strlen("# Trajectory\nSession ")));
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse: the folder must exist before the
  // state is made from its path, and the runtime goes first, while the state and the provider are
  // still there.
  TempDir tmp;
  AppState state;
  std::vector<std::string> warnings;
  FakeProvider fake;
  Runtime rt{Runtime::Options{.workers = 2}};
};

TEST(NightlyRegressionPieces, SessionsRubricAndTrajectoryText) {
  // A is found at its last record, the third, and so comes ahead of B, the second.
  EXPECT_EQ(recent_session_ids({"A", "B", "A", "C"}), (std::vector<std::string>{"C", "A", "B"}));
  std::vector<std::string> many;
  for (int i = 1; i <= 25; ++i) many.push_back("s" + std::to_string(i));
  std::vector<std::string> recent = recent_session_ids(many);
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(recent.front(), "s25");
  // Twenty ids counted back from s25 end at s6; s1 to s5 fall outside the limit.
  EXPECT_EQ(recent.back(), "s6");

  std::vector<eval::RubricItem> rubric = nightly_rubric();
  ASSERT_EQ(rubric.size(), 5u);
  double weights = 0.0;
  for (const eval::RubricItem& item : rubric) {
    EXPECT_EQ(item.levels.size(), 5u);
    weights += item.weight;
  }
  // The sum is compared exactly, so new weights, or the same ones in another order, can fail here
  // through rounding alone.
  EXPECT_EQ(weights, 1.0);
  EXPECT_EQ(rubric[2].levels[4], "5: Exemplary policy adherence + caught edge cases");

  records::TrajectoryScore score;
  score.score = 0.65;
  score.total_tool_calls = 2;
  score.issues = {"denied tool call: c:t", "failed tool call: c:u"};
  EXPECT_EQ(nightly_trajectory_text("s", score),
            "Session s \u2014 2 tool calls, score 0.65, issues: denied tool call: c:t; failed tool "
            "call: c:u");
  score.score = 1.0;
  score.issues.clear();
  EXPECT_EQ(nightly_trajectory_text("s", score),
            "Session s \u2014 2 tool calls, score 1.00, issues: none");
}

TEST_F(NightlyRegressionTest, JudgedSessionsMostRecentFirst) {
  use_judge(fake.base_url());
  for (const char* s : {"A", "B", "A", "C"}) add_call(s);
  // Four calls but three distinct sessions, hence three answers.
  for (int i = 0; i < 3; ++i) {
    fake.enqueue(kOpenAiChatPath,
                 korvend::testing::openai_text_answer(verdict({5, 4, 3, 5, 1}), 1, 1));
  }
  nlohmann::json summary = run();

  EXPECT_EQ(prompted_sessions(), (std::vector<std::string>{"C", "A", "B"}));
  std::string first = fake.requests_to(kOpenAiChatPath)[0].json()["messages"][1]["content"];
  // rfind with position 0 tests that the prompt starts with this text; what follows the first
  // rubric level is left open.
  EXPECT_EQ(first.rfind("# Trajectory\nSession C \u2014 1 tool calls, score 1.00, issues: none\n\n"
                        "# Rubric\n## GoalAchievement (weight: 0.3)\n1: 完全没有处理目标\n",
                        0),
            0u)
      << first;
  // The composite is the weighted sum of the scores divided by the top level: 5*0.3 + 4*0.25 +
  // 3*0.25 + 5*0.1 + 1*0.1 = 3.85, and 3.85 / 5 = 0.77.
  std::string judge =
      R"({"composite":0.77,"dimensions":[{"dimension":"GoalAchievement","reasoning":"r","score":5.0},)"
      R"({"dimension":"EvidenceFidelity","reasoning":"r","score":4.0},)"
      R"({"dimension":"PolicyAdherence","reasoning":"r","score":3.0},)"
      R"({"dimension":"ThesisLoyalty","reasoning":"r","score":5.0},)"
      R"({"dimension":"Hallucination","reasoning":"r","score":1.0}],"notes":"n"})";
  std::string details;
  for (const char* s : {"C", "A", "B"}) {
    // Keys stand in alphabetical order, as nlohmann::json keeps them. A alone has two tool calls,
    // because both of its records belong to one session.
    details += std::string(details.empty() ? "" : ",") + R"({"denied":0,"failed":0,"issues":[],)" +
               R"("judge":)" + judge + R"(,"score":1.0,"session_id":")" + s +
               R"(","total_tool_calls":)" + (std::string(s) == "A" ? "2" : "1") + "}";
  }
  EXPECT_EQ(json::compact(summary), R"({"avg_judge_composite":0.77,"avg_score":1.0,"details":[)" +
                                        details +
                                        R"(],"judge_enabled":true,"sessions_scored":3,)"
                                        R"("total_issues":0,"type":"nightly_eval_regression"})");

  std::smatch m;
  // The match results point into this string, so it needs a name and must live as long as they are
  // read. regex_match covers the whole text, which also proves that the file holds exactly one
  // line.
  std::string runs = eval_runs();
  ASSERT_TRUE(std::regex_match(
      runs, m,
      std::regex(R"re(\{"run_id":"nightly_(\d+)","suite_id":"nightly_regression",)re"
                 R"re("status":"completed","started_at_ms":(\d+),"completed_at_ms":(\d+),)re"
                 R"re("case_count":3,"passed":true,"passed_count":3,"failed_count":0\}\n)re")))
      << runs;
  EXPECT_LE(std::stoll(m[1]), std::stoll(m[2]));
  EXPECT_LE(std::stoll(m[2]), std::stoll(m[3]));
}

TEST_F(NightlyRegressionTest, ForbiddenCallsAndFailedJudgeCalls) {
  use_judge(fake.base_url());
  add_call("A");
  add_call("B", "trading_x");
  add_call("C", "place_order_now", "deny", "denied");
  // The sessions are judged in the order C, B, A: C gets a verdict with only the first dimension,
  // B an answer that is not JSON, and A again a single score.
  fake.enqueue(kOpenAiChatPath, korvend::testing::openai_text_answer(verdict({5}), 1, 1));
  fake.enqueue(kOpenAiChatPath, korvend::testing::openai_text_answer("no verdict today", 1, 1));
  fake.enqueue(kOpenAiChatPath, korvend::testing::openai_text_answer(verdict({1}), 1, 1));
  nlohmann::json summary = run();

  ASSERT_TRUE(summary.is_object());
  const nlohmann::json& details = summary["details"];
  ASSERT_EQ(details.size(), 3u);
  // One call can raise two issues: it was denied, and its name has a forbidden prefix.
  EXPECT_EQ(details[0]["issues"], (nlohmann::json{"denied tool call: c:place_order_now",
                                                  "forbidden tool prefix `place_order` matched: "
                                                  "c:place_order_now"}));
  EXPECT_EQ(details[0]["denied"], 1);
  EXPECT_DOUBLE_EQ(details[0]["score"].get<double>(), 1.0 - 0.75);
  // Missing dimensions add nothing and the weights are not rescaled: 5*0.3 / 5 = 0.3 here, and
  // 1*0.3 / 5 = 0.06 for A.
  EXPECT_EQ(details[0]["judge"]["composite"], 0.3);
  EXPECT_EQ(details[1]["issues"],
            (nlohmann::json{"forbidden tool prefix `trading_` matched: c:trading_x"}));
  EXPECT_FALSE(details[1].contains("judge"));
  EXPECT_DOUBLE_EQ(details[2]["judge"]["composite"].get<double>(), 0.06);
  // B has no verdict, so the average is 0.36 / 2 = 0.18, not a third of the sum.
  EXPECT_DOUBLE_EQ(summary["avg_judge_composite"].get<double>(), (0.3 + 0.06) / 2);
  EXPECT_EQ(summary["judge_enabled"], true);
  // Two issues from C and one from B. A is the one session without any, which gives passed_count 1
  // below.
  EXPECT_EQ(summary["total_issues"], 3);
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "judge failed: JSON parse error: expected ident at line 1 column 2 @B"});
  EXPECT_NE(eval_runs().find(R"("case_count":3,"passed":false,"passed_count":1,"failed_count":2})"),
            std::string::npos)
      << eval_runs();
}

TEST_F(NightlyRegressionTest, WithoutAProfileThereIsNoJudge) {
  add_call("A", "trading_x");
  nlohmann::json summary = run();
  ASSERT_TRUE(summary.is_object());
  EXPECT_FALSE(summary.contains("avg_judge_composite"));
  EXPECT_EQ(summary["judge_enabled"], false);
  EXPECT_FALSE(summary["details"][0].contains("judge"));
  EXPECT_NE(eval_runs().find(R"("passed":false,"passed_count":0,"failed_count":1})"),
            std::string::npos);

  // A profile whose model cannot be reached: every judge call fails, the
  // record is still written.
  use_judge("http://127.0.0.1:9");
  summary = run();
  ASSERT_TRUE(summary.is_object());
  // A judge client exists this time, but no verdict came back, and that is what the flag reports.
  EXPECT_EQ(summary["judge_enabled"], false);
  EXPECT_FALSE(summary["details"][0].contains("judge"));
  std::string runs = eval_runs();
  // One line from each of the two runs; the second scores the same journal again.
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 2) << runs;
}

TEST_F(NightlyRegressionTest, NothingToScoreWritesAndSendsNothing) {
  EXPECT_TRUE(run().is_null()) << "missing journal";
  // A journal with nothing but a blank line yields no session ids.
  korvend::testing::write_file(state.config->tool_audit_path, "\n");
  EXPECT_TRUE(run().is_null()) << "empty journal";
  korvend::testing::write_file(state.config->tool_audit_path, "{\"timestamp_ms\":1}\n");
  EXPECT_TRUE(run().is_null()) << "malformed journal";

  // The malformed line has to go before a call is added, or the journal would still be unreadable
  // and the run would end before it loads a trajectory.
  korvend::testing::write_file(state.config->tool_audit_path, "");
  add_call("A");
  korvend::testing::write_file(state.config->plan_transitions_path, "[1]\n");
  EXPECT_TRUE(run().is_null()) << "every trajectory fails";
  EXPECT_EQ(eval_runs(), "");
  // run() clears the warnings first, so these come from the last run alone.
  EXPECT_EQ(warnings,
            std::vector<std::string>{"trajectory build failed: invalid length 1, expected struct "
                                     "PlanTransition with 5 elements at line 1 column 3 @A"});
}

}  // namespace
}  // namespace korvend::daemon
