// Runs that hand work to child sessions report a child that fails as a
// failure (500), never as a success: a scoped subagent run and a handoff
// transfer whose child's planner is refused by the model provider.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/session_client.hpp"

namespace korvend::testing {
namespace {

using Json = nlohmann::json;

TEST(ChildSessionFailureTest, AChildWhosePlannerFailsFailsTheRun) {
  FakeProvider provider;
  // Every request is refused; 400 is not tried again.
  provider.set_default(kOpenAiChatPath,
                       FakeAnswer::json(400, {{"error", {{"message", "model is unavailable"}}}}));
  std::unique_ptr<DaemonProcess> daemon =
      start_daemon_on_fake_provider(provider.base_url(), Json::object());
  const auto deadline = std::chrono::seconds(30);

  HttpResult run =
      daemon->api_call("POST", "/api/subagents/run", Json{{"goal", "check BTC"}}.dump(), deadline);
  EXPECT_EQ(run.status, 500) << run.body;
  Json answer = Json::parse(run.body, nullptr, false);
  EXPECT_EQ(answer["ok"], false) << run.body;
  EXPECT_EQ(answer["status"], "error") << run.body;
  const std::string error = answer.value("error", "");
  EXPECT_TRUE(error.starts_with("task ")) << error;
  EXPECT_NE(error.find("subagent loop failed: "), std::string::npos) << error;
  std::vector<Json> records =
      read_json_lines(daemon->data_dir() / "subagents" / "subagent_runs.jsonl");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], "failed");
  EXPECT_EQ(records[0]["error"], error);
  EXPECT_FALSE(records[0].contains("report"));

  Json transfer = {{"from_task_id", "planner"},
                   {"to_agent", "executor"},
                   {"typed_input", {{"symbol", "BTC"}}},
                   {"history_filter", {{"kind", "summary"}}},
                   {"confidence", 0.9},
                   {"reason", "ready to act"}};
  HttpResult handed = daemon->api_call("POST", "/api/handoff/transfer", transfer.dump(), deadline);
  EXPECT_EQ(handed.status, 500) << handed.body;
  Json failed = Json::parse(handed.body, nullptr, false);
  EXPECT_EQ(failed["ok"], false) << handed.body;
  EXPECT_EQ(failed["route"], "proceed") << handed.body;
  EXPECT_NE(failed.value("error", "").find("subagent loop failed: "), std::string::npos)
      << handed.body;
}

}  // namespace
}  // namespace korvend::testing
