// What a finished run leaves in memory about itself: a client host's
// backtest result becomes a backtest reflection with its figures.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_host.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/session_client.hpp"

namespace korvend::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The journal's entries in the namespace once one is there, within the
// deadline.
std::vector<Json> entries_in(const DaemonProcess& daemon, const std::string& namespace_) {
  std::filesystem::path journal = daemon.data_dir() / "memory" / "memories.jsonl";
  auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    // Each pass reads the whole journal into a new list, so an entry found twice is not counted
    // twice.
    std::vector<Json> found;
    // The journal may not exist yet when the first pass comes.
    if (std::filesystem::exists(journal)) {
      for (const std::string& line : read_lines(journal)) {
        // Parsing without exceptions matters because the daemon may be writing at the same time:
        // half a line gives a discarded value, is skipped, and gets read again on the next pass.
        Json entry = Json::parse(line, nullptr, false);
        if (entry.is_object() && entry["namespace"] == namespace_) found.push_back(entry);
      }
    }
    // Returns on the first pass with a match. After ten seconds without one the list comes back
    // empty, and the caller's assertion reports it.
    if (!found.empty() || std::chrono::steady_clock::now() > until) return found;
    std::this_thread::sleep_for(20ms);
  }
}

TEST(ReflectionTest, AHostBacktestLeavesABacktestReflection) {
  // Declared before the daemon and so destroyed after it: the provider is there for as long as the
  // daemon may call it.
  FakeProvider fake;
  std::unique_ptr<DaemonProcess> daemon = start_daemon_on_fake_provider(fake.base_url(), {});
  SessionClient client(*daemon);
  FakeHost host(*daemon, "desk-bt", {});
  // The host offers its own backtest tool.
  Json backtest_tool = {{"id", "backtest.run"},
                        {"tool_name", "run_backtest"},
                        {"description", "Run a backtest"},
                        {"schema", {{"type", "object"}, {"properties", Json::object()}}},
                        {"risk", "read"},
                        {"surface", {"host", "frontend"}},
                        {"execution_policy", "auto"},
                        {"execution_class", "frontend_local"},
                        {"connector_id", "client_host"}};
  // Registers the same host id as the FakeHost above, now with the tool, before the host starts to
  // follow its stream.
  HttpResult registered = daemon->api_call("POST", "/api/hosts/register",
                                           Json{{"host_id", "desk-bt"},
                                                {"device_label", "test desk"},
                                                {"capabilities", Json::array()},
                                                {"custom_capabilities", {backtest_tool}}}
                                               .dump());
  ASSERT_EQ(registered.status, 200) << registered.body;
  host.follow();

  const std::string session = "refl-1";
  // The model's two turns, in order: the first asks for the host's tool, the second ends the run
  // once the result is back.
  fake.enqueue(kOpenAiChatPath,
               openai_tool_calls_stream({{"call_bt", "run_backtest", Json::object()}}));
  fake.enqueue(kOpenAiChatPath, openai_text_stream({"backtest done"}, 20, 2));
  ASSERT_EQ(client.post_message(session, "backtest AAPL").status, 202);
  Json call = host.next_call();
  ASSERT_TRUE(call.is_object()) << "no call on the host stream";
  Json result = Json::parse(
      R"({"totalReturn":0.1234,"sharpe":1.5,"drawdown":-0.08,"winRate":0.5,"ticker":"AAPL"})");
  // The id has to be the one from the model's tool call, which ties this result to the waiting
  // run.
  HttpResult posted = host.post_result(session, {{"tool_call_id", "call_bt"}, {"result", result}});
  ASSERT_EQ(posted.status, 200) << posted.body;
  // Waits for the run to end, since the reflection is about a finished run; entries_in then allows
  // for a later write.
  client.events_after_runs(session, 1);

  std::vector<Json> reflections = entries_in(*daemon, "reflections");
  Json backtest;
  // Other reflections may share the namespace, so the backtest one is picked by how its text
  // begins.
  for (const Json& entry : reflections) {
    if (entry["content"].get<std::string>().starts_with("Backtest reflection")) backtest = entry;
  }
  ASSERT_TRUE(backtest.is_object()) << Json(reflections).dump();
  // The figures are rounded for the text: 0.1234 becomes +12.3%, -0.08 becomes -8.0%, 1.5 becomes
  // 1.50. The outcome below keeps 0.1234 unrounded.
  EXPECT_EQ(backtest["content"],
            "Backtest reflection [session=refl-1]: symbol=AAPL, return=+12.3%, Sharpe=1.50, "
            "MaxDD=-8.0%, WinRate=50%");
  EXPECT_EQ(backtest["kind"], "semantic");
  // The ticker AAPL is lowercased in the tag, though not in the text.
  EXPECT_EQ(backtest["tags"], Json({"backtest", "reflection", "symbol:aapl"}));
  EXPECT_EQ(backtest["metadata"]["__prov_origin"], "agent");
  EXPECT_EQ(backtest["metadata"]["__prov_trust"], "agent_self");
  EXPECT_EQ(backtest["outcome"]["total_return"], 0.1234);
  // On a value that is not const, operator[] gives null for a missing key too, so this holds
  // whether strategy is null or absent.
  EXPECT_EQ(backtest["outcome"]["strategy"], nullptr);
  EXPECT_EQ(backtest["outcome"]["period"], nullptr);
}

}  // namespace
}  // namespace korvend::testing
