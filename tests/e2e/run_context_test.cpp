// What a user's own hooks, large tool results and long histories do to
// agentic runs, tried as a new user would: the "regular" profile on the
// scripted fake provider, hooks in settings.json, messages posted to
// sessions, and what the events, the store and the data directory hold.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/src/tokens/token_counter.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/provider_daemon_test.hpp"
#include "tests/support/session_client.hpp"

namespace korvend::testing {
namespace {

using Json = nlohmann::json;

// The stored events of a type.
std::vector<Json> of_type(const Json& events, const std::string& type) {
  std::vector<Json> out;
  for (const Json& e : events) {
    if (e.value("type", "") == type) out.push_back(e);
  }
  return out;
}

// Many different words: about one token per four bytes.
std::string varied_text(std::size_t bytes, int seed = 0) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    out += "w" + std::to_string((i * 7919 + seed * 104729) % 100003) + " ";
  }
  return out;
}

class RunContextTest : public ProviderDaemonTest {
 protected:
  void start(Json agent, Json regular = Json::object()) {
    agent["goal_decompose"] = false;
    daemon_ = std::make_unique<DaemonProcess>();
    daemon_->stop();
    regular.update({{"provider", "openai"},
                    {"api_style", "openai"},
                    {"base_url", fake_.base_url() + "/v1"},
                    {"model", "m"}});
    Json settings = {{"llm", {{"regular", regular}}}, {"agent", agent}};
    write_file(daemon_->data_dir() / "settings.json", settings.dump());
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
    client_ = std::make_unique<SessionClient>(*daemon_);
  }

  std::filesystem::path data_dir() const { return daemon_->data_dir(); }
};

Json pre_hook(std::string event, std::string command) {
  return {{"event", std::move(event)},
          {"tool_name_pattern", "memory_*"},
          {"action", {{"action", "run_shell"}, {"command", std::move(command)}}}};
}

TEST_F(RunContextTest, AFailingPreHookBlocksEveryMatchingCall) {
  start({{"hooks", {pre_hook("PreToolUse", "false"), pre_hook("pre_tool_use", "false")}}});
  fake_.enqueue(kOpenAiChatPath,
                openai_tool_calls_stream({{"call_1", "memory_search", {{"query", "x"}}}}));
  fake_.enqueue(kOpenAiChatPath, answer_step("one"));
  // Two reads in one step run as a batch: the hook still blocks both.
  fake_.enqueue(kOpenAiChatPath,
                openai_tool_calls_stream({{"call_2", "memory_search", {{"query", "x"}}},
                                          {"call_3", "memory_search", {{"query", "y"}}}}));
  fake_.enqueue(kOpenAiChatPath, answer_step("two"));
  client().run_message("hooked", "look it up");
  client().run_message("hooked", "look both up");

  Json events = client().events_after_runs("hooked", 2);
  std::vector<Json> results = of_type(events, "tool_result");
  ASSERT_EQ(results.size(), 3u) << events.dump();
  const std::string blocked =
      R"({"error":"hook_blocked","message":"hook command `false` exited with exit status: 1: ",)"
      R"("tool":"memory_search"})";
  for (const Json& result : results) {
    EXPECT_EQ(result["result"].dump(), blocked);
    EXPECT_EQ(result["status"], "error");
  }
  std::vector<std::string> traces;
  for (const Json& trace : of_type(events, "trace")) traces.push_back(trace["content"]);
  EXPECT_EQ(std::count(traces.begin(), traces.end(),
                       "tool invocation blocked by hook: hook command `false` exited with exit "
                       "status: 1: "),
            3);
  EXPECT_EQ(of_type(events, "tool_call").size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "audit" / "tool_calls.jsonl"));
  // The model saw the blocked results as tool messages.
  EXPECT_EQ(client().scalar("SELECT count(*) FROM messages WHERE session_id = 'hooked' AND role "
                            "= 'tool' AND content_json LIKE '%hook_blocked%'"),
            "3");
}

TEST_F(RunContextTest, AFailingPostHookWrapsTheResult) {
  FakeProvider hook_server;
  hook_server.set_default("/hook", FakeAnswer::text(500, "down"));
  std::string url = hook_server.base_url() + "/hook";
  Json post = {{"event", "PostToolUse"},
               {"action", {{"action", "http_post"}, {"url", url}, {"timeout_ms", 5000}}}};
  start({{"hooks", {post, post}}});
  fake_.enqueue(kOpenAiChatPath,
                openai_tool_calls_stream({{"call_1", "memory_search", {{"query", "x"}}}}));
  fake_.enqueue(kOpenAiChatPath, answer_step("done"));
  client().run_message("posted", "look it up");

  std::vector<Json> results = of_type(client().events_after_runs("posted", 1), "tool_result");
  ASSERT_EQ(results.size(), 1u);
  std::string warning = "hook HTTP POST `" + url + "` returned 500 Internal Server Error";
  EXPECT_EQ(
      results[0]["result"],
      (Json{{"hook_warning", warning},
            {"result",
             {{"hook_warning", warning}, {"result", {{"hits", Json::array()}, {"ok", true}}}}}}));
  EXPECT_EQ(results[0]["status"], "ok");
  std::vector<ReceivedRequest> received = hook_server.requests_to("/hook");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].body,
            R"({"args":{"query":"x"},"connector_id":"memory","context":"post_tool_use",)"
            R"("session_id":"posted","tool_name":"memory_search"})");
}

TEST_F(RunContextTest, AnOversizedResultIsShortenedAndKeptWhole) {
  start(Json::object());
  for (int i = 0; i < 10; ++i) {
    Json memory = {{"namespace", "notes"}, {"content", "needle " + varied_text(8000, i)}};
    ASSERT_EQ(client().call("POST", "/api/memory", memory.dump()).status, 200);
  }
  fake_.enqueue(kOpenAiChatPath,
                openai_tool_calls_stream({{"call_big", "memory_search", {{"query", "needle"}}}}));
  fake_.enqueue(kOpenAiChatPath, answer_step("done"));
  client().run_message("big", "find the needle");

  std::vector<Json> results = of_type(client().events_after_runs("big", 1), "tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["result"]["hits"].size(), 10u);  // the event keeps the whole result
  Json content = Json::parse(client().scalar(
      "SELECT content_json FROM messages WHERE session_id = 'big' AND role = 'tool'"));
  EXPECT_EQ(content["__compressed__"], true);
  EXPECT_EQ(content["status"], "ok");
  ASSERT_TRUE(content["result"].is_string());
  EXPECT_LT(content["result"].get<std::string>().size(), 10000u);
  std::filesystem::path full = data_dir() / "tool-results" / "big" / "call_big-memory_search.json";
  EXPECT_EQ(content["__full_result_ref__"], full.string());
  std::string text = read_file(full);
  EXPECT_EQ(keys_in_order(text),
            (std::vector<std::string>{"result", "session_id", "tool_call_id", "tool_name"}));
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_TRUE(text.starts_with("{\n  \"result\": {\n"));
  EXPECT_EQ(Json::parse(text)["result"], results[0]["result"]);
}

// Words of about `tokens` tokens by the heuristic count (two per word).
std::string text_of_tokens(std::uint64_t tokens, int seed) {
  return varied_text(static_cast<std::size_t>(tokens) * 7 / 2, seed);
}

// A model for whole runs: the goal decomposition gets two goals, a summary
// request its gist, a planner step that follows the user's message calls
// memory_search and the next one answers.
FakeProvider::Responder scripted_model() {
  return [calls = 0](const ReceivedRequest& request) mutable -> std::optional<FakeAnswer> {
    Json body = request.json();
    const Json& messages = body["messages"];
    std::string system = messages[0].value("content", "");
    if (system.starts_with("You are a conversation-history compactor")) {
      return openai_text_answer("The user shared long lists and looked up notes.", 5, 5);
    }
    if (system.starts_with("You decompose")) {
      return openai_text_answer(R"({"goals":[{"kind":"research","summary":"look up the notes"},)"
                                R"({"kind":"generic","summary":"answer"}]})",
                                5, 5);
    }
    if (messages.back().value("role", "") == "user") {
      return openai_tool_calls_stream(
          {{"call_" + std::to_string(++calls), "memory_search", {{"query", "notes"}}}});
    }
    return answer_step("done");
  };
}

// The heuristic count of what a request sent, and of a text.
std::uint64_t tokens_of(const std::string& text) {
  static const std::shared_ptr<const core::TokenCounter> counter =
      core::make_token_counter("heuristic");
  return counter->count_tokens(text);
}

// Every request a run sends fits the model's window by the run's own count
// (here the heuristic one, over the request's body): the goal decomposition,
// each planner step and each summary, with short messages and long ones. A
// message that cannot fit even alone fails its run before any request, with
// an error naming the window; a history past the threshold is summarised.
TEST_F(RunContextTest, EveryRequestARunSendsFitsTheWindow) {
  for (std::uint64_t window : {2000, 4000, 8000, 32000, 128000}) {
    SCOPED_TRACE(fmt::format("window {}", window));
    fake_.set_responder(kOpenAiChatPath, scripted_model());
    fake_.refuse_unanswered_tool_calls(true);
    start({{"goal_decompose", true}, {"token_counter", "heuristic"}},
          {{"context_window_tokens", window}});
    const std::size_t before = fake_.requests_to(kOpenAiChatPath).size();
    const std::string s = "w" + std::to_string(window);
    const std::vector<std::string> messages = {
        "what do my notes say?", text_of_tokens(window / 2, 1), text_of_tokens(window / 2, 2),
        "and in short?",         text_of_tokens(window / 3, 3), "thanks",
    };
    for (const std::string& message : messages) client().run_message(s, message);
    // Too large for the window however little history it is sent with.
    const std::size_t before_too_large = fake_.requests_to(kOpenAiChatPath).size();
    client().run_message(s, text_of_tokens(window + window / 4, 4));
    EXPECT_EQ(fake_.requests_to(kOpenAiChatPath).size(), before_too_large);
    Json events = client().events_after_runs(s, messages.size() + 1);
    std::vector<Json> errors = of_type(events, "error");
    ASSERT_FALSE(errors.empty());
    std::string refused = errors.back()["content"];
    EXPECT_TRUE(refused.starts_with("model request of ")) << refused;
    EXPECT_NE(refused.find(fmt::format("does not fit the context window of {} tokens "
                                       "(context_window_tokens)",
                                       window)),
              std::string::npos)
        << refused;

    std::vector<ReceivedRequest> sent = fake_.requests_to(kOpenAiChatPath);
    ASSERT_GT(sent.size(), before);
    for (std::size_t i = before; i < sent.size(); ++i) {
      EXPECT_LE(tokens_of(sent[i].body), window) << "request " << i;
    }
    EXPECT_TRUE(fake_.refusals().empty());
    if (window >= 4000) {
      EXPECT_EQ(client().scalar("SELECT count(*) FROM messages WHERE session_id = '" + s +
                                "' AND kind = 'summary'"),
                "1");
    }
  }
}

// A client host's tools, each within its bounds, can still be more than the
// window holds beside the system prompt and the message: the run leaves out
// the lowest-ranked, says which in a stored trace, and goes on; no request
// it sends is past the window.
TEST_F(RunContextTest, HostToolsPastTheWindowAreLeftOutNotEveryRunFailed) {
  fake_.set_responder(kOpenAiChatPath, scripted_model());
  start({{"token_counter", "heuristic"}}, {{"context_window_tokens", 8000}});
  Json customs = Json::array();
  for (int n = 0; n < 12; ++n) {
    const std::string name = "desk_tool_" + std::to_string(n);
    customs.push_back({{"id", "desk." + name},
                       {"tool_name", name},
                       {"description", varied_text(8000, n)},
                       {"schema", {{"type", "object"}}},
                       {"risk", "read"},
                       {"surface", Json::array()},
                       {"execution_policy", "auto"},
                       {"execution_class", "frontend_local"},
                       {"connector_id", "client_host"}});
  }
  HttpResult registered = client().call("POST", "/api/hosts/register",
                                        Json{{"host_id", "desk"},
                                             {"device_label", "desk"},
                                             {"capabilities", Json::array()},
                                             {"custom_capabilities", customs}}
                                            .dump());
  ASSERT_EQ(registered.status, 200) << registered.body;

  for (const std::string s : {"first", "second"}) {
    const std::size_t before = fake_.requests_to(kOpenAiChatPath).size();
    client().run_message(s, "what do my notes say?");
    Json events = client().events_after_runs(s, 1);
    ASSERT_FALSE(of_type(events, "error").size()) << events.dump();
    std::vector<Json> done = of_type(events, "done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["status"], "completed");

    std::vector<Json> left_out;
    for (const Json& trace : of_type(events, "trace")) {
      if (trace["content"].get<std::string>().starts_with("tools left out to fit the context "
                                                          "window of 8000 tokens: ")) {
        left_out.push_back(trace);
      }
    }
    ASSERT_EQ(left_out.size(), 1u) << events.dump();
    const Json& names = left_out[0]["data"]["left_out"];
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "desk_tool_11");  // the lowest-ranked, last in the catalog
    EXPECT_EQ(left_out[0]["data"]["window"], 8000);

    std::vector<ReceivedRequest> sent = fake_.requests_to(kOpenAiChatPath);
    ASSERT_GT(sent.size(), before);
    for (std::size_t i = before; i < sent.size(); ++i) {
      EXPECT_LE(tokens_of(sent[i].body), 8000u) << "request " << i;
      for (const Json& tool : sent[i].json().value("tools", Json::array())) {
        const std::string name = tool["function"]["name"];
        EXPECT_EQ(std::find(names.begin(), names.end(), name), names.end()) << name;
      }
    }
  }
}

// A history stored under a large window (about 7,000 tokens) meets a
// 4,000-token window: the next run summarises it first and sends no
// request past the window; the summary's header counts what it holds.
TEST_F(RunContextTest, AHistoryLargerThanTheWindowIsSummarisedFirst) {
  fake_.set_responder(kOpenAiChatPath, scripted_model());
  start({{"token_counter", "heuristic"}}, {{"context_window_tokens", 32000}});
  for (int i = 0; i < 4; ++i) client().run_message("long", text_of_tokens(1750, i));
  EXPECT_EQ(client().scalar("SELECT count(*) FROM messages WHERE session_id = 'long' AND kind "
                            "= 'summary'"),
            "0");

  daemon_->stop();
  Json settings = {{"llm",
                    {{"regular",
                      {{"provider", "openai"},
                       {"api_style", "openai"},
                       {"base_url", fake_.base_url() + "/v1"},
                       {"model", "m"},
                       {"context_window_tokens", 4000}}}}},
                   {"agent", {{"goal_decompose", false}, {"token_counter", "heuristic"}}}};
  write_file(data_dir() / "settings.json", settings.dump());
  daemon_->start();
  ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  const std::size_t before = fake_.requests_to(kOpenAiChatPath).size();
  client().run_message("long", "what did I say?");

  std::vector<ReceivedRequest> sent = fake_.requests_to(kOpenAiChatPath);
  ASSERT_EQ(sent.size(), before + 3);  // the summary, the call, the answer
  EXPECT_EQ(sent[before].json()["messages"][0]["content"].get<std::string>().rfind(
                "You are a conversation-history compactor for a local agent runtime.", 0),
            0u);
  for (std::size_t i = before; i < sent.size(); ++i) {
    EXPECT_LE(tokens_of(sent[i].body), 4000u) << "request " << i;
  }
  auto rows = client().rows(
      "SELECT kind, role, content_json FROM messages WHERE session_id = 'long' ORDER BY seq");
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], "summary");
  EXPECT_EQ(rows[0][1], "system");
  const std::string& summary = *rows[0][2];
  EXPECT_TRUE(summary.starts_with("[Semantic compaction \u2014 ")) << summary;
  EXPECT_TRUE(summary.ends_with("\n\nThe user shared long lists and looked up notes.")) << summary;
  std::size_t arrow = summary.find(" \u2192 ");
  std::size_t newline = summary.find('\n');
  ASSERT_NE(arrow, std::string::npos);
  EXPECT_EQ(std::stoull(summary.substr(arrow + std::string(" \u2192 ").size())),
            tokens_of(summary.substr(newline + 1)));
  EXPECT_EQ(rows[1][2], "what did I say?");

  // A short history stays as it was.
  client().run_message("short", "hello");
  client().run_message("short", "again");
  EXPECT_EQ(client().scalar("SELECT count(*) FROM messages WHERE session_id = 'short' AND kind "
                            "= 'summary'"),
            "0");
}

}  // namespace
}  // namespace korvend::testing
