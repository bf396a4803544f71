// A message's run stopped while it waits for a plugin's MCP server to list
// its tools: the kill switch, an abort and a delete each end it at once,
// without waiting for the listing, and the run names that stop (never the
// planner it was not handed) in its `error` and in its failure's log line.
// The server stays usable for the next run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_mcp_server.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/provider_daemon_test.hpp"
#include "tests/support/session_client.hpp"

namespace korvend::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class StoppedListingTest : public ProviderDaemonTest {
 protected:
  // The "session run failed" warnings logged for `session`.
  std::vector<Json> failures_logged(const std::string& session) const {
    std::vector<Json> out;
    std::istringstream lines(daemon_->stdout_text());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("session run failed") == std::string::npos) continue;
      Json parsed = Json::parse(line, nullptr, false);
      if (parsed.is_object() && parsed["fields"]["session_id"] == session) {
        out.push_back(std::move(parsed));
      }
    }
    return out;
  }
  // Waits (with a deadline) until the failure of the session's run is logged.
  std::vector<Json> wait_for_failure_logged(const std::string& session) const {
    auto until = std::chrono::steady_clock::now() + 20s;
    std::vector<Json> logged = failures_logged(session);
    while (logged.empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
      logged = failures_logged(session);
    }
    return logged;
  }
  // The type and text of each stored event of the session: "error
  // <content>", "done <status>".
  std::vector<std::string> stored_events(const std::string& session) {
    std::vector<std::string> out;
    for (const auto& row : client().rows(
             "SELECT json_extract(event_json, '$.type') || ' ' || "
             "COALESCE(json_extract(event_json, '$.content'), "
             "json_extract(event_json, '$.status'), '') FROM session_events WHERE session_id = '" +
             session + "' ORDER BY seq")) {
      out.push_back(row[0].value_or(""));
    }
    return out;
  }
  std::size_t listings() const {
    std::size_t count = 0;
    for (const std::string& method : mcp_.methods()) count += method == "tools/list" ? 1 : 0;
    return count;
  }
  // A daemon with the plugin whose MCP server is mcp_; any model request is
  // answered (a run that asked one anyway goes on and is caught).
  void start() {
    daemon_ = start_daemon_on_fake_provider(fake_.base_url(), Json::object());
    client_ = std::make_unique<SessionClient>(*daemon_);
    HttpResult installed =
        client().install_mcp_plugin({{"id", "s"}, {"transport", "http"}, {"url", mcp_.url()}});
    ASSERT_EQ(installed.status, 200) << installed.body;
    fake_.set_default(kOpenAiChatPath, answer_step("done"));
  }
  // The next tools/list is answered only once `hold` is released.
  void hold_next_listing(const std::shared_ptr<FakeHold>& hold) {
    mcp_.enqueue("tools/list",
                 FakeAnswer::json(200, {{"jsonrpc", "2.0"},
                                        {"id", kRequestId},
                                        {"result", {{"tools", {FakeMcpServer::echo_tool()}}}}})
                     .held(hold));
  }
  // Waits (with a deadline) until the server has more than `listed` tool
  // listings.
  bool listed_after(std::size_t listed) const {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (listings() == listed && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
    }
    return listings() > listed;
  }
  void arm() {
    HttpResult armed = client().call("POST", "/api/kill_switch", R"({"reason":"stop"})");
    EXPECT_EQ(armed.status, 200) << armed.body;
    EXPECT_EQ(Json::parse(armed.body, nullptr, false)["cancelled_active"], 1) << armed.body;
  }
  void disarm() { EXPECT_EQ(client().call("DELETE", "/api/kill_switch").status, 200); }

  FakeMcpServer mcp_;
};

// Releases a hold however the test ends.
struct ListingRelease {
  std::shared_ptr<FakeHold> hold;
  ~ListingRelease() { hold->release(); }
};

TEST_F(StoppedListingTest, ARunStoppedWhileItListsItsToolsNamesItsStopAtOnce) {
  start();
  struct Case {
    const char* stop;
    std::function<void(const std::string& session)> act;
    // What the run may name: the switch while it is armed, else the abort.
    std::vector<std::string> causes;
    bool deleted = false;
    bool disarm_after = false;
  };
  const std::string engaged = "kill switch engaged: stop";
  const Case cases[] = {
      {"kill switch", [&](const std::string&) { arm(); }, {engaged}, false, true},
      // Disarmed right after the arming's answer: the run names the switch
      // when it found it still armed, else the abort it ended in.
      {"kill switch disarmed at once",
       [&](const std::string&) {
         arm();
         disarm();
       },
       {engaged, "session aborted"}},
      {"abort",
       [&](const std::string& session) {
         HttpResult aborted = client().call("POST", "/api/sessions/" + session + "/abort");
         EXPECT_EQ(aborted.status, 200) << aborted.body;
         EXPECT_EQ(Json::parse(aborted.body, nullptr, false)["cancelled_running"], true)
             << aborted.body;
       },
       {"session aborted"}},
      {"delete",
       [&](const std::string& session) {
         HttpResult deleted = client().call("DELETE", "/api/sessions/" + session);
         EXPECT_EQ(deleted.status, 200) << deleted.body;
       },
       {"session aborted"},
       true},
  };
  auto allowed = [](const Case& c, const std::string& cause) {
    return std::find(c.causes.begin(), c.causes.end(), cause) != c.causes.end();
  };
  int tries = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop);
    const std::string session = "cut-" + std::to_string(++tries);
    // The run's listing is answered only once the test releases it, after
    // the run has ended.
    auto hold = std::make_shared<FakeHold>();
    ListingRelease release{hold};
    const std::size_t listed = listings();
    hold_next_listing(hold);
    HttpResult posted = client().post_message(session, "look at btc");
    ASSERT_EQ(posted.status, 202) << posted.body;
    ASSERT_TRUE(listed_after(listed)) << "the run did not list its tools";

    c.act(session);
    // The run ends while the listing is still held: its failure is logged
    // with its stop, and (unless the session is gone) its end is stored.
    std::vector<Json> logged = wait_for_failure_logged(session);
    ASSERT_EQ(logged.size(), 1u) << daemon_->stdout_text();
    const std::string cause = logged[0]["fields"].value("cause", "");
    EXPECT_TRUE(allowed(c, cause)) << logged[0];
    if (c.deleted) {
      EXPECT_EQ(client().scalar("SELECT count(*) FROM sessions WHERE id = '" + session + "'"), "0");
    } else {
      client().events_after_runs(session, 1);
      EXPECT_EQ(stored_events(session),
                (std::vector<std::string>{"error " + cause, "done aborted"}));
      EXPECT_EQ(client().scalar("SELECT status FROM sessions WHERE id = '" + session + "'"),
                "aborted");
    }
    EXPECT_FALSE(hold->released());
    hold->release();
    if (c.disarm_after) disarm();
  }
  // None of the stopped runs asked a model.
  EXPECT_TRUE(fake_.requests_to(kOpenAiChatPath).empty());

  // The server cut short three times still lists its tools for the next run.
  const std::size_t listed = listings();
  client().run_message("after", "look at btc");
  EXPECT_GT(listings(), listed);
  Json events = client().events_after_runs("after", 1);
  EXPECT_EQ(events.back()["status"], "completed") << events;
}

// A loop trigger's run the switch stops while it lists its tools ends
// without waiting for the listing, and its record names the switch.
TEST_F(StoppedListingTest, ALoopTriggerRunStoppedWhileItListsItsToolsEndsAtOnce) {
  start();
  HttpResult created = client().call(
      "POST", "/api/loop/triggers",
      Json{{"label", "m"}, {"prompt", "p"}, {"schedule", {{"kind", "manual"}}}}.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = Json::parse(created.body)["trigger"]["id"];
  auto hold = std::make_shared<FakeHold>();
  ListingRelease release{hold};
  const std::size_t listed = listings();
  hold_next_listing(hold);
  ASSERT_EQ(client().call("POST", "/api/loop/triggers/" + id + "/fire").status, 200);
  ASSERT_TRUE(listed_after(listed)) << "the run did not list its tools";

  arm();
  Json run;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!run.is_object() && std::chrono::steady_clock::now() < until) {
    const Json runs = client().get_json("/api/loop/runs");
    for (const Json& item : runs["items"]) {
      if (item["trigger_id"] == id && item["status"] != "running") run = item;
    }
    if (!run.is_object()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(run.is_object()) << "the run did not end while its listing was held";
  EXPECT_FALSE(hold->released());
  EXPECT_EQ(run["status"], "failed") << run;
  EXPECT_EQ(run["result_summary"], "aborted: kill switch engaged: stop") << run;
  std::vector<std::string> events = stored_events(run["session_id"]);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "done aborted");
  EXPECT_TRUE(fake_.requests_to(kOpenAiChatPath).empty());
}

}  // namespace
}  // namespace korvend::testing
