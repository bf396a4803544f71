// The nightly eval regression as it runs in the daemon: started in a time
// zone whose local time is past 03:17, the job fires at start-up, asks the
// judge of the "regular" profile about the sessions of the seeded tool
// journal, records the run and prints its completion line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/sqlite_file.hpp"
#include "tests/support/time_zone.hpp"

namespace korvend::testing {
namespace {

using Json = nlohmann::json;

constexpr char kCompleted[] = "korvend nightly eval regression completed";

std::string tool_call_line(const std::string& session) {
  return Json{{"timestamp_ms", 1},     {"session_id", session},     {"connector_id", "c"},
              {"tool_name", "t"},      {"source", "chat"},          {"decision", "allow"},
              {"result_status", "ok"}, {"args_digest", "sha256:00"}}
             .dump() +
         "\n";
}

std::string verdict() {
  Json dimensions = Json::array();
  const std::pair<const char*, int> scores[] = {{"GoalAchievement", 5},
                                                {"EvidenceFidelity", 4},
                                                {"PolicyAdherence", 3},
                                                {"ThesisLoyalty", 5},
                                                {"Hallucination", 1}};
  for (const auto& [name, score] : scores) {
    dimensions.push_back({{"dimension", name}, {"score", score}, {"reasoning", "r"}});
  }
  return Json{{"dimensions", dimensions}, {"notes", "n"}}.dump();
}

// The next night, with the audit journals written here by hand: the store
// keeps no journal length, as a daemon from before the lengths were kept
// left it, so the start takes the journals' whole lines as they are rather
// than cutting them back to what the audit chain holds.
void forget_nightly_runs_keeping_journals(const std::filesystem::path& data_dir) {
  forget_nightly_runs(data_dir);
  SqliteFile(data_dir / "korvend.sqlite").exec("UPDATE journal_marks SET through_length = NULL");
}

TEST(NightlyEvalTest, FiresAtStartUpPastItsHourAndJudgesRecentSessions) {
  FakeProvider fake;
  DaemonOptions options;
  options.env["TZ"] = zone_with_local_hour(12);
  DaemonProcess d(options);
  // An empty data directory: nothing to score, nothing written.
  ASSERT_TRUE(d.wait_for_stdout(kCompleted)) << d.stdout_text();
  std::filesystem::path runs = d.data_dir() / "evals" / "eval_runs.jsonl";
  EXPECT_FALSE(std::filesystem::exists(runs));

  d.stop();
  write_file(d.data_dir() / "settings.json", Json{{"llm",
                                                   {{"regular",
                                                     {{"provider", "openai"},
                                                      {"api_style", "openai"},
                                                      {"base_url", fake.base_url() + "/v1"},
                                                      {"model", "m"}}}}}}
                                                 .dump());
  write_file(d.data_dir() / "audit" / "tool_calls.jsonl",
             tool_call_line("A") + tool_call_line("B") + tool_call_line("A") + tool_call_line("C"));
  forget_nightly_runs_keeping_journals(d.data_dir());
  for (int i = 0; i < 3; ++i) fake.enqueue(kOpenAiChatPath, openai_text_answer(verdict(), 1, 1));
  d.start();
  ASSERT_TRUE(d.wait_for_stdout(kCompleted)) << d.stdout_text();

  std::vector<ReceivedRequest> requests = fake.requests_to(kOpenAiChatPath);
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::string> prompts;
  for (const ReceivedRequest& r : requests) prompts.push_back(r.json()["messages"][1]["content"]);
  EXPECT_EQ(
      prompts[0].rfind("# Trajectory\nSession C \u2014 1 tool calls, score 1.00, issues: "
                       "none\n\n# Rubric\n## GoalAchievement (weight: 0.3)\n1: 完全没有处理目标",
                       0),
      0u)
      << prompts[0];
  EXPECT_EQ(prompts[1].rfind("# Trajectory\nSession A \u2014 2 tool calls", 0), 0u) << prompts[1];
  EXPECT_EQ(prompts[2].rfind("# Trajectory\nSession B \u2014 1 tool calls", 0), 0u) << prompts[2];

  std::string text = read_file(runs);
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(R"re(\{"run_id":"nightly_\d+","suite_id":"nightly_regression",)re"
                 R"re("status":"completed","started_at_ms":\d+,"completed_at_ms":\d+,)re"
                 R"re("case_count":3,"passed":true,"passed_count":3,"failed_count":0\}\n)re")))
      << text;

  // A malformed plan-transitions line fails every trajectory: nothing more
  // is written, and the job still reports that it ended.
  d.stop();
  write_file(d.data_dir() / "audit" / "plan_transitions.jsonl", "{\"timestamp_ms\":1}\n");
  forget_nightly_runs_keeping_journals(d.data_dir());
  d.start();
  ASSERT_TRUE(d.wait_for_stdout(kCompleted)) << d.stdout_text();
  EXPECT_EQ(read_file(runs), text);
  EXPECT_EQ(fake.requests_to(kOpenAiChatPath).size(), 3u);
}

}  // namespace
}  // namespace korvend::testing
