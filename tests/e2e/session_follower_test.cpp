// A session followed on its stream from before its first message, through
// the runs of three messages' worth of work: a call that runs, one the
// policy denies, one held for approval and run once approved; every kind of
// event a run sends arrives live (each frame checked against the API
// description by the stream helper), and the stream shows what the manual
// says of it: it is open before the session exists, live events carry no
// `ts_ms` while replayed ones do, the approved call's result follows its
// `tool_pending` without a `tool_call`, and goals no call matched stay
// pending.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/src/async/test_support.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/session_client.hpp"
#include "tests/support/sse_client.hpp"

namespace korvend::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

Json host_capability(const std::string& id, const std::string& tool, const std::string& risk,
                     const std::string& policy) {
  return {{"id", id},
          {"tool_name", tool},
          {"description", id},
          {"schema", Json::object()},
          {"risk", risk},
          {"surface", {"host"}},
          {"execution_policy", policy},
          {"execution_class", "connector_owned"},
          {"connector_id", "memory"}};
}

std::vector<Json> events_of(const std::vector<SseFrame>& frames) {
  std::vector<Json> out;
  for (const SseFrame& f : frames) {
    if (f.data) out.push_back(Json::parse(*f.data));
  }
  return out;
}

size_t count_done(const std::vector<SseFrame>& frames) {
  size_t done = 0;
  for (const SseFrame& f : frames) {
    done += f.data && f.data->find(R"("type":"done")") != std::string::npos;
  }
  return done;
}

TEST(SessionFollowerTest, AFollowerSeesEveryKindOfEventAsTheManualSays) {
  FakeProvider fake;
  std::unique_ptr<DaemonProcess> daemon =
      start_daemon_on_fake_provider(fake.base_url(), {{"goal_decompose", true}});
  SessionClient client(*daemon);
  // The host lends the memory search a confirming twin (the planner sees it
  // as memory__memory_search) and a tool whose policy denies it.
  Json registration = {{"host_id", "desk"},
                       {"device_label", "Desk"},
                       {"capabilities", Json::array()},
                       {"custom_capabilities",
                        {host_capability("memory.confirm", "memory_search", "read", "confirm"),
                         host_capability("memory.wipe", "wipe_memory", "destructive", "deny")}}};
  ASSERT_EQ(client.call("POST", "/api/hosts/register", registration.dump()).status, 200);

  const std::string session = "follow-1";
  std::atomic<bool> open = false;
  std::atomic<size_t> dones = 0;
  std::atomic<bool> cancel = false;
  SseCapture live;
  std::thread follower([&] {
    live = sse_follow(
        daemon->base_url() + "/api/sessions/" + session + "/stream", {daemon->auth_header()},
        [&](const std::vector<SseFrame>& frames) {
          open = true;
          dones = count_done(frames);
          return dones == 3;
        },
        cancel, 60s);
  });
  // The session does not exist yet: its stream is open all the same.
  async_test::wait_until([&] { return open.load(); }, "the stream of a session not created yet");

  // First message: its goals, a call that runs, then one the policy denies.
  fake.enqueue(kOpenAiChatPath, openai_text_answer(R"({"goals":[{"kind":"research","summary":)"
                                                   R"("Run memory_search for AAPL notes"}]})",
                                                   5, 5));
  fake.enqueue(kOpenAiChatPath,
               openai_tool_calls_stream({{"call_1", "memory_search", {{"query", "AAPL"}}}}));
  fake.enqueue(kOpenAiChatPath,
               openai_tool_calls_stream({{"call_2", "wipe_memory", Json::object()}}));
  ASSERT_EQ(client.post_when_idle(session, "look up my AAPL notes").status, 202);
  async_test::wait_until([&] { return dones >= 1; }, "the first run's end");

  // Second message: a call held for approval; approved, it runs and the
  // model answers.
  fake.enqueue(kOpenAiChatPath, openai_text_answer("[]", 5, 1));
  fake.enqueue(kOpenAiChatPath, openai_tool_calls_stream(
                                    {{"call_3", "memory__memory_search", {{"query", "AAPL"}}}}));
  fake.enqueue(kOpenAiChatPath, answer_step("Saved."));
  ASSERT_EQ(client.post_when_idle(session, "save what you found").status, 202);
  async_test::wait_until([&] { return dones >= 2; }, "the held run's end");
  Json pending = client.get_json("/api/pending")["items"];
  ASSERT_EQ(pending.size(), 1u) << pending;
  const std::string approve = "/api/pending/" + pending[0]["id"].get<std::string>() + "/approve";
  HttpResult approved;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until;) {
    // 409 while the held run still holds the session for its last steps.
    approved = client.call("POST", approve, "{}");
    if (approved.status != 409) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(approved.status, 200) << approved.body;
  follower.join();
  ASSERT_TRUE(live.stopped) << live.raw;

  std::vector<Json> events = events_of(live.frames);
  std::set<std::string> kinds;
  for (const Json& e : events) {
    kinds.insert(e["type"].get<std::string>());
    EXPECT_FALSE(e.contains("ts_ms")) << "a live event with a time: " << e;
  }
  for (const char* kind : {"text", "text_delta", "tool_arguments_delta", "tool_call", "tool_result",
                           "tool_pending", "tool_denied", "goal_update", "trace", "done"}) {
    EXPECT_TRUE(kinds.contains(kind)) << kind << " is not among " << Json(kinds);
  }
  // The goal naming the tool went active, then done, around its call.
  std::vector<std::string> goal_steps;
  std::vector<std::string> call_3;  // the held call's events
  for (const Json& e : events) {
    if (e["type"] == "goal_update") {
      goal_steps.push_back(e["status"].get<std::string>() + " " + e["content"].get<std::string>());
    }
    if (e.value("tool_call_id", "") == "call_3" &&
        !e["type"].get<std::string>().ends_with("_delta")) {
      call_3.push_back(e["type"]);
    }
  }
  EXPECT_EQ(goal_steps, (std::vector<std::string>{"active Run memory_search for AAPL notes",
                                                  "done Run memory_search for AAPL notes"}));
  EXPECT_EQ(call_3, (std::vector<std::string>{"tool_pending", "tool_result"}));

  // Read back, every stored event carries its number and the time it was
  // stored; the session is finished, so the stream ends after the replay.
  SseCapture replay = sse_read(daemon->base_url() + "/api/sessions/" + session + "/stream",
                               {daemon->auth_header()}, nullptr, 10s);
  EXPECT_TRUE(replay.ended);
  std::vector<Json> stored = events_of(replay.frames);
  ASSERT_FALSE(stored.empty());
  for (const Json& e : stored) {
    EXPECT_TRUE(e.contains("seq") && e.contains("ts_ms")) << e;
  }

  // Goals the calls did not name stay pending: the messages themselves.
  std::multiset<std::string> goals;
  Json listed = client.get_json("/api/sessions/" + session + "/goals");
  for (const Json& g : listed["items"]) {
    goals.insert(g["status"].get<std::string>() + " " + g["summary"].get<std::string>());
  }
  EXPECT_EQ(goals, (std::multiset<std::string>{"done Run memory_search for AAPL notes",
                                               "pending look up my AAPL notes",
                                               "pending save what you found"}));
}

}  // namespace
}  // namespace korvend::testing
