// Loop-trigger runs with a planner: a fired trigger's session takes the turn
// the start-up settings choose and its run ends "done" with the count of the
// turn's events.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/session_client.hpp"
#include "tests/support/sqlite_file.hpp"

namespace korvend::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Fires a new manual trigger labelled "m" and answers its finished run.
Json fire_and_wait(const SessionClient& client) {
  HttpResult created =
      client.call("POST", "/api/loop/triggers",
                  Json{{"label", "m"}, {"prompt", "p"}, {"schedule", {{"kind", "manual"}}}}.dump());
  EXPECT_EQ(created.status, 200) << created.body;
  const std::string id = Json::parse(created.body)["trigger"]["id"];
  EXPECT_EQ(client.call("POST", "/api/loop/triggers/" + id + "/fire").status, 200);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    Json runs = client.get_json("/api/loop/runs");
    for (const Json& run : runs["items"]) {
      if (run["trigger_id"] == id && run["status"] != "running") return run;
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "the run of " << id << " did not finish: " << client.get_json("/api/loop/runs");
  return nullptr;
}

// A daemon on the fake provider whose first trigger run was answered "all
// quiet", and that run.
struct QuietRun {
  FakeProvider fake;
  std::unique_ptr<DaemonProcess> daemon;
  std::unique_ptr<SessionClient> client;
  Json run;

  QuietRun() {
    fake.enqueue(kOpenAiChatPath, openai_text_stream({"all quiet"}, 5, 2));
    daemon = start_daemon_on_fake_provider(fake.base_url(), {});
    client = std::make_unique<SessionClient>(*daemon);
    run = fire_and_wait(*client);
  }
};

TEST(LoopRunsTest, ARunWithAnAnswerIsDoneWithItsEventCount) {
  QuietRun quiet;
  FakeProvider& fake = quiet.fake;
  std::unique_ptr<DaemonProcess>& daemon = quiet.daemon;
  Json& run = quiet.run;
  ASSERT_TRUE(run.is_object());
  EXPECT_EQ(run["status"], "done") << run;
  const std::string summary = run["result_summary"];
  EXPECT_TRUE(std::regex_match(summary, std::regex("events=[1-9][0-9]*"))) << summary;

  SqliteFile db(daemon->data_dir() / "korvend.sqlite");
  auto alert = db.rows("SELECT severity, title, detail FROM dashboard_alerts WHERE detail LIKE '%" +
                       run["trigger_id"].get<std::string>() + "%'");
  ASSERT_EQ(alert.size(), 1u);
  EXPECT_EQ(alert[0][0], "info");
  EXPECT_EQ(alert[0][1], "任务完成: m");
  EXPECT_EQ(alert[0][2], "触发器: " + run["trigger_id"].get<std::string>() +
                             " | 执行: m | 状态: done | 结果: " + summary);
  // The agentic loop streams its planner steps.
  std::vector<ReceivedRequest> requests = fake.requests_to(kOpenAiChatPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(Json::parse(requests[0].body).value("stream", false)) << requests[0].body;
}

TEST(LoopRunsTest, TheStartUpSettingChoosesTheSingleCall) {
  FakeProvider fake;
  std::unique_ptr<DaemonProcess> daemon =
      start_daemon_on_fake_provider(fake.base_url(), {{"agentic_loop", false}});
  // A later settings file turning the loop on is not read by the runs.
  Json settings = Json::parse(read_file(daemon->data_dir() / "settings.json"));
  settings["agent"]["agentic_loop"] = true;
  write_file(daemon->data_dir() / "settings.json", settings.dump());

  // The single call asks the planner once, without streaming (the agentic
  // loop streams its steps), and the planner picks no tool.
  fake.enqueue(kOpenAiChatPath,
               FakeAnswer::json(200, {{"choices", {{{"message", {{"content", nullptr}}}}}}}));
  SessionClient client(*daemon);
  Json run = fire_and_wait(client);
  ASSERT_TRUE(run.is_object());
  EXPECT_EQ(run["status"], "done") << run;
  std::vector<ReceivedRequest> requests = fake.requests_to(kOpenAiChatPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(Json::parse(requests[0].body).value("stream", false)) << requests[0].body;
}

TEST(LoopRunsTest, BulkDeleteKeepsLoopSessionsAndOneDeleteForgetsThem) {
  QuietRun quiet;
  SessionClient& client = *quiet.client;
  Json& run = quiet.run;
  ASSERT_TRUE(run.is_object());
  const std::string loop_session = run["session_id"];
  HttpResult created = client.call("POST", "/api/sessions", "{}");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string other = Json::parse(created.body)["session_id"];
  client.exec(
      "INSERT INTO pending_actions(id, session_id, tool_call_id, connector_id, tool_name, "
      "capability_json, args_json, source, status, created_at_ms, updated_at_ms) VALUES "
      "('pa-loop', '" +
      loop_session +
      "', 'c1', 'x', 't', 'null', 'null', 'chat', "
      "'pending', 1, 1)");

  HttpResult bulk = client.call("DELETE", "/api/sessions");
  EXPECT_EQ(bulk.status, 200) << bulk.body;
  EXPECT_EQ(client.scalar("SELECT COUNT(*) FROM sessions WHERE id = '" + loop_session + "'"), "1");
  EXPECT_EQ(client.scalar("SELECT COUNT(*) FROM pending_actions WHERE id = 'pa-loop'"), "1");
  EXPECT_EQ(client.scalar("SELECT COUNT(*) FROM sessions WHERE id = '" + other + "'"), "0");
  // The created session is tombstoned.
  EXPECT_EQ(client.post_message(other, "hi").status, 404);

  HttpResult one = client.call("DELETE", "/api/sessions/" + loop_session);
  EXPECT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(client.scalar("SELECT COUNT(*) FROM sessions WHERE id = '" + loop_session + "'"), "0");
}

}  // namespace
}  // namespace korvend::testing
