// Model answers that are not what a streamed planner call asks for, as a
// client following the session's stream reads them: each ends the run with
// an `error` event that says what came back and `done` with status
// "error", never "completed" with nothing; a provider that never answers
// ends it saying that it timed out, after how long and how many tries.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/provider_daemon_test.hpp"
#include "tests/support/session_client.hpp"
#include "tests/support/sse_client.hpp"

namespace korvend::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class ModelAnswersTest : public ProviderDaemonTest {
 protected:
  // Starts the daemon with an OpenAI-style "regular" profile on the fake
  // provider, with `extra` keys, and the agentic loop without goals unless
  // `goal_decompose`.
  void start(Json extra = Json::object(), bool goal_decompose = false) {
    Json regular = {{"provider", "openai"},
                    {"api_style", "openai"},
                    {"base_url", fake_.base_url() + "/v1"},
                    {"model", "m"}};
    regular.update(extra);
    daemon_ = std::make_unique<DaemonProcess>();
    daemon_->stop();
    Json settings = {{"llm", {{"regular", regular}}},
                     {"agent", {{"goal_decompose", goal_decompose}}}};
    write_file(daemon_->data_dir() / "settings.json", settings.dump());
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
    client_ = std::make_unique<SessionClient>(*daemon_);
  }

  // Runs a message in `session` and returns the events a follower of the
  // session's stream reads once the run has ended.
  std::vector<Json> run_and_follow(const std::string& session) {
    client().run_message(session, "hello");
    client().wait_until_idle(session);
    SseCapture stream = sse_read(daemon_->base_url() + "/api/sessions/" + session + "/stream",
                                 {daemon_->auth_header()});
    EXPECT_TRUE(stream.ended) << stream.raw;
    std::vector<Json> events;
    for (const SseFrame& frame : stream.frames) {
      if (frame.data) events.push_back(Json::parse(*frame.data));
    }
    return events;
  }

  // The run ended with `error` (returned) and `done` status "error", and
  // the session is in error.
  std::string run_error(const std::string& session, const std::vector<Json>& events) {
    EXPECT_GE(events.size(), 2u) << Json(events);
    if (events.size() < 2) return {};
    const Json& error = events.end()[-2];
    const Json& done = events.back();
    EXPECT_EQ(error["type"], "error") << Json(events);
    EXPECT_EQ(done["type"], "done") << Json(events);
    EXPECT_EQ(done["status"], "error") << Json(events);
    EXPECT_EQ(client().scalar("SELECT status FROM sessions WHERE id = '" + session + "'"), "error");
    return error.value("content", "");
  }

  // The daemon's log lines that hold `message`, parsed.
  std::vector<Json> logged(const std::string& message) const {
    std::vector<Json> out;
    std::string text = daemon_->stdout_text();
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      start = end + 1;
      if (line.find(message) == std::string::npos) continue;
      Json parsed = Json::parse(line, nullptr, false);
      if (!parsed.is_discarded()) out.push_back(std::move(parsed));
    }
    return out;
  }

  // The one warning of the failed run of `session`: it names the run and
  // the cause the stream told.
  void expect_failure_logged(const std::string& session, const std::string& cause) const {
    std::vector<Json> failed;
    for (Json& line : logged("session run failed")) {
      if (line["fields"]["session_id"] == session) failed.push_back(std::move(line));
    }
    ASSERT_EQ(failed.size(), 1u) << daemon_->stdout_text();
    EXPECT_EQ(failed[0]["level"], "WARN") << failed[0];
    EXPECT_EQ(failed[0]["fields"]["cause"], cause) << failed[0];
    EXPECT_TRUE(failed[0]["fields"]["run_id"].is_string()) << failed[0];
    EXPECT_FALSE(failed[0]["fields"]["run_id"].get<std::string>().empty()) << failed[0];
  }
};

TEST_F(ModelAnswersTest, AnswersThatAreNoStreamEndTheRunInError) {
  start();
  struct Case {
    std::string session;
    FakeAnswer answer;
    std::string error;
  };
  const Case cases[] = {
      {"html", FakeAnswer::text(200, "<html><body>502 Bad Gateway</body></html>", "text/html"),
       "model answer is not an event stream (content type text/html): "
       "<html><body>502 Bad Gateway</body></html>"},
      {"quota", FakeAnswer::json(200, {{"error", {{"message", "quota exceeded"}}}}),
       "model answer is not an event stream (content type application/json): quota exceeded"},
      {"done-only", sse_answer({}, true), "model answer stream held no events: data: [DONE]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    fake_.enqueue(kOpenAiChatPath, c.answer);
    std::vector<Json> events = run_and_follow(c.session);
    EXPECT_EQ(run_error(c.session, events), c.error);
    expect_failure_logged(c.session, c.error);
  }
}

// A tool call whose arguments are no JSON object fails the model's answer:
// the run ends in error naming the tool, and nothing runs.
TEST_F(ModelAnswersTest, ACallWhoseArgumentsAreNoObjectEndsTheRunNamingTheTool) {
  start();
  fake_.enqueue(kOpenAiChatPath,
                openai_tool_calls_stream({{"call_1", "memory_search", Json::array({"aapl"})}}));
  std::vector<Json> events = run_and_follow("array-args");
  const std::string error =
      "model called memory_search with unusable arguments: tool arguments must decode to a "
      "JSON object";
  EXPECT_EQ(run_error("array-args", events), error);
  expect_failure_logged("array-args", error);
  for (const Json& e : events) EXPECT_NE(e["type"], "tool_call") << e;
  EXPECT_EQ(fake_.requests_to(kOpenAiChatPath).size(), 1u);
}

TEST_F(ModelAnswersTest, AProviderThatNeverAnswersTimesOut) {
  start({{"request_timeout_seconds", 0.3}});
  fake_.set_default(kOpenAiChatPath, FakeAnswer::text(200, "late").after(60s));
  std::vector<Json> events = run_and_follow("silent");
  std::string error = run_error("silent", events);
  EXPECT_TRUE(
      error.starts_with("LLM planner request failed: timed out after 0.3 s (3 tries): "
                        "request to " +
                        fake_.base_url() + "/v1/chat/completions failed"))
      << error;
  EXPECT_EQ(fake_.requests_to(kOpenAiChatPath).size(), 3u);
  expect_failure_logged("silent", error);
  // Each try that timed out and was tried again left its own warning.
  std::vector<Json> retried = logged("LLM planner call failed; trying again");
  ASSERT_EQ(retried.size(), 2u) << daemon_->stdout_text();
  EXPECT_EQ(retried[0]["fields"]["attempt"], 1);
  EXPECT_EQ(retried[1]["fields"]["attempt"], 2);
  EXPECT_NE(retried[0]["fields"]["cause"].get<std::string>().find("timed out"), std::string::npos)
      << retried[0];
}

// A model that never answers costs the goal decomposition's three tries,
// then the planner's: a follower of the stream sees each retry as it
// happens, not only the final error.
TEST_F(ModelAnswersTest, AHungModelShowsEachRetryLive) {
  start({{"request_timeout_seconds", 0.3}}, true);
  fake_.set_default(kOpenAiChatPath, FakeAnswer::text(200, "late").after(60s));
  const std::string session = "hung";
  std::atomic<bool> following = false;
  SseCapture live;
  std::thread follower([&] {
    live = sse_read(
        daemon_->base_url() + "/api/sessions/" + session + "/stream", {daemon_->auth_header()},
        [&following](const std::vector<SseFrame>& frames) {
          following = true;
          for (const SseFrame& frame : frames) {
            if (frame.data && Json::parse(*frame.data)["type"] == "done") return true;
          }
          return false;
        },
        60s);
  });
  auto connected_by = std::chrono::steady_clock::now() + 10s;
  while (!following && std::chrono::steady_clock::now() < connected_by) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(following) << "the stream never answered";
  ASSERT_EQ(client().post_message(session, "hello").status, 202);
  follower.join();
  ASSERT_TRUE(live.stopped) << live.raw;

  std::vector<std::string> signs;
  for (const SseFrame& frame : live.frames) {
    if (!frame.data) continue;
    Json event = Json::parse(*frame.data);
    if (event["type"] != "trace" || !event["data"].is_object()) continue;
    if (event["data"].value("source", "") != "model_retry") continue;
    EXPECT_EQ(event["data"], Json({{"ephemeral", true}, {"source", "model_retry"}})) << event;
    EXPECT_FALSE(event.contains("seq")) << event;
    signs.push_back(event["content"]);
  }
  const std::string second = "model request timed out after 0.3 s, trying again (2 of 3)";
  const std::string third = "model request timed out after 0.3 s, trying again (3 of 3)";
  EXPECT_EQ(signs, (std::vector<std::string>{second, third, second, third}));
  EXPECT_EQ(fake_.requests_to(kOpenAiChatPath).size(), 6u);
  // The signs are sent live only: the stored events hold none.
  client().wait_until_idle(session);
  Json stored = client().get_json("/api/sessions/" + session + "/events");
  EXPECT_EQ(stored.dump().find("trying again"), std::string::npos) << stored;
}

}  // namespace
}  // namespace korvend::testing
