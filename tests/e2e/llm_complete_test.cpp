// POST /api/llm/complete as a client host sees it, with settings.json whose
// profiles point at the scripted fake provider: the exact provider requests
// of each wire style, retries, the fallbacks of the profile choice and every
// failure answer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"

namespace korvend::testing {
namespace {

using Json = nlohmann::json;
using std::chrono::milliseconds;

// Posts completions to a daemon whose profiles lead to fake_ and checks both ends: the client's
// answer and the provider requests that fake_ recorded. A test writes settings.json or the login
// file, queues provider answers, calls complete and then reads fake_.requests(), which keeps
// growing during the test. Settings written while the daemon runs apply to the next completion;
// the start-up profile is taken at launch, so tests that need one go through restart_after. A
// queued answer is served before the default set for the same path.
constexpr char kExpired[] = "OpenAI 订阅登录已过期，请在设置中刷新或重新登录";

// Has no api_key, so requests made with this profile carry no credentials.
Json openai_profile(const std::string& base_url, std::string model = "m") {
  return {{"provider", "openai"},
          {"api_style", "openai"},
          {"base_url", base_url + "/v1"},
          {"model", std::move(model)}};
}

Json subscription_profile() {
  // The login supplies key, style and endpoint; an empty model gets the preset's.
  return {{"provider", "openai_subscription"}, {"base_url", ""}, {"model", ""}};
}

// Seconds since the epoch, the unit of expires_at in the login file.
int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class LlmCompleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DaemonOptions options;
    // Sends subscription requests to the fake provider instead of the real service. It must be set
    // before the process is created, because the subscription profile's own base_url is empty.
    options.env["KORVEND_OPENAI_SUBSCRIPTION_BASE_URL"] = fake_.base_url();
    daemon_ = std::make_unique<DaemonProcess>(options);
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  }
  // Restarts the daemon after `prepare` wrote what it reads at start-up.
  void restart_after(const std::function<void()>& prepare) {
    // The daemon is down while the files change, so it meets them for the first time at launch.
    daemon_->stop();
    prepare();
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  }

  void write_settings(const Json& settings) {
    write_file(daemon_->data_dir() / "settings.json", settings.dump());
  }
  // Replaces the whole file, so a profile written earlier in the test is gone afterwards.
  void use_regular(const Json& profile) { write_settings({{"llm", {{"regular", profile}}}}); }
  // The blanks around the token are deliberate: the provider must receive "Bearer tok". The file
  // lies under the daemon's home and not in its data directory.
  void write_login(int64_t expires_at) {
    write_file(daemon_->home() / ".korvend" / "auth" / "openai_subscription.json",
               Json{{"access_token", " tok "}, {"expires_at", expires_at}}.dump());
  }

  HttpResult complete(const Json& body) { return complete_text(body.dump()); }
  // Takes raw text, so tests can send bodies that a Json value cannot express, such as a lone
  // brace. The 60 seconds leave room for the daemon's own retries and waits.
  HttpResult complete_text(const std::string& body) {
    return http_call(
        "POST", daemon_->base_url() + "/api/llm/complete",
        {"Authorization: Bearer " + daemon_->token(), "Content-Type: application/json"}, body,
        std::chrono::seconds(60));
  }
  static Json body_of(const HttpResult& r) {
    // Parsing with exceptions off turns a bad body into a discarded value, so the test reports the
    // text it got instead of ending in an exception.
    Json parsed = Json::parse(r.body, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << r.body;
    return parsed;
  }

  // Declared before daemon_, so it is destroyed after the daemon that sends requests to it.
  FakeProvider fake_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(LlmCompleteTest, OpenAiStyleRequestAndAnswer) {
  use_regular(openai_profile(fake_.base_url()));
  // The blanks and newline around the text are trimmed from the answer, and total_tokens is the
  // sum 3 + 2 = 5.
  fake_.enqueue(kOpenAiChatPath, openai_text_answer(" hello \n", 3, 2));
  HttpResult r = complete({{"system_prompt", "s"}, {"user_prompt", "u"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.headers["x-korvend-api-version"], "3");
  EXPECT_EQ(r.body,
            R"({"content":"hello","model":"m","ok":true,"profile":"regular","provider":"openai",)"
            R"("usage":{"input_tokens":3,"output_tokens":2,"total_tokens":5}})");

  std::vector<ReceivedRequest> got = fake_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, kOpenAiChatPath);
  // The client gave no max_tokens, so the default of 1024 goes out. The exact text also proves
  // that no further field is sent.
  EXPECT_EQ(got[0].body, R"({"max_tokens":1024,"messages":[{"content":"s","role":"system"},)"
                         R"({"content":"u","role":"user"}],"model":"m"})");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  // This header goes out in the OpenAI style as well.
  EXPECT_EQ(got[0].header("anthropic-version"), "2024-10-22");
  // nullopt means the header is absent: a profile without a key sends neither credential header,
  // not an empty one.
  EXPECT_EQ(got[0].header("authorization"), std::nullopt);
  EXPECT_EQ(got[0].header("x-api-key"), std::nullopt);
  EXPECT_EQ(got[0].header("user-agent"), std::nullopt);
}

// While the kill switch is armed the completion is refused with the
// switch's reason, the provider not asked; disarmed, it goes out again.
TEST_F(LlmCompleteTest, TheArmedSwitchRefusesTheCompletion) {
  use_regular(openai_profile(fake_.base_url()));
  // The provider would answer with success, so a completion that slipped past the switch would
  // show as status 200.
  fake_.set_default(kOpenAiChatPath, openai_text_answer("hi", 1, 1));
  auto kill_switch = [&](const char* method, std::string body) {
    return http_call(
        method, daemon_->base_url() + "/api/kill_switch",
        {"Authorization: Bearer " + daemon_->token(), "Content-Type: application/json"},
        std::move(body));
  };
  ASSERT_EQ(kill_switch("POST", R"({"reason":"stop"})").status, 200);
  // Asking twice shows that the first refusal does not use up the armed state.
  for (int i = 0; i < 2; ++i) {
    HttpResult r = complete({{"system_prompt", "s"}, {"user_prompt", "u"}});
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(body_of(r)["error"],
              "LLM text request failed\n\nCaused by:\n    kill switch engaged: stop");
  }
  EXPECT_TRUE(fake_.requests().empty());
  ASSERT_EQ(kill_switch("DELETE", "").status, 200);
  EXPECT_EQ(complete({{"system_prompt", "s"}, {"user_prompt", "u"}}).status, 200);
  // Exactly one request in total, the one after disarming; the refused completions were not kept
  // to be sent later.
  EXPECT_EQ(fake_.requests().size(), 1u);
}

TEST_F(LlmCompleteTest, AnthropicStyleThinkingProfile) {
  // Provider kimi in Anthropic style sends its key as x-api-key.
  Json thinking = {{"provider", "kimi"},
                   {"base_url", fake_.base_url() + "/v1/"},
                   {"model", "k2"},
                   {"api_key", " sk-kimi "},
                   {"max_tokens", 99}};
  // The regular profile is usable too, but speaks the other wire style, so a wrong choice would
  // arrive at a different path.
  write_settings(
      {{"llm", {{"regular", openai_profile(fake_.base_url())}, {"thinking", thinking}}}});
  fake_.enqueue(kAnthropicMessagesPath, anthropic_text_answer("deep", 7, 3));
  // The profile name is trimmed and matched without regard to case, and the unknown field is
  // ignored. The request's max_tokens of 512 wins over the 99 in the profile.
  HttpResult r = complete({{"profile", "  THINKING "},
                           {"system_prompt", " sys "},
                           {"user_prompt", "q"},
                           {"max_tokens", 512},
                           {"extra", true}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"content":"deep","model":"k2","ok":true,"profile":"thinking","provider":"kimi",)"
            R"("usage":{"input_tokens":7,"output_tokens":3,"total_tokens":10}})");
  std::vector<ReceivedRequest> got = fake_.requests();
  ASSERT_EQ(got.size(), 1u);
  // The base URL ends in a slash here, which must not be doubled in the target.
  EXPECT_EQ(got[0].target, kAnthropicMessagesPath);
  // In this style the system prompt travels outside the messages, as a text block with a cache
  // mark. Its blanks are sent as given.
  EXPECT_EQ(got[0].body,
            R"({"max_tokens":512,"messages":[{"content":"q","role":"user"}],"model":"k2",)"
            R"("system":[{"cache_control":{"type":"ephemeral"},"text":" sys ","type":"text"}]})");
  // The key is trimmed before it is sent.
  EXPECT_EQ(got[0].header("x-api-key"), "sk-kimi");
  EXPECT_EQ(got[0].header("authorization"), std::nullopt);
}

TEST_F(LlmCompleteTest, ProfileFallbacksReportTheRequestedName) {
  Json thinking = openai_profile(fake_.base_url(), "t");
  // With this flag the thinking profile hands over to regular, so its own model "t" must not
  // appear.
  thinking["use_regular"] = true;
  write_settings(
      {{"llm", {{"regular", openai_profile(fake_.base_url(), "r")}, {"thinking", thinking}}}});
  fake_.set_default(kOpenAiChatPath, openai_text_answer("x", 1, 1));
  struct Case {
    Json profile;
    std::string reported;
  };
  // A known name is reported even when regular does the work, as for cheap, which is not
  // configured. An unknown name is reported as regular. The null row leaves the field out of the
  // request.
  const Case cases[] = {
      {"thinking", "thinking"}, {"cheap", "cheap"}, {"other", "regular"}, {nullptr, "regular"}};
  for (const Case& c : cases) {
    Json body = {{"system_prompt", "s"}, {"user_prompt", "u"}};
    if (!c.profile.is_null()) body["profile"] = c.profile;
    HttpResult r = complete(body);
    EXPECT_EQ(r.status, 200) << c.profile;
    Json answer = body_of(r);
    EXPECT_EQ(answer["profile"], c.reported) << c.profile;
    // The model tells which profile was really used, whatever name was reported.
    EXPECT_EQ(answer["model"], "r") << c.profile;
  }
  EXPECT_EQ(fake_.requests().size(), 4u);
}

TEST_F(LlmCompleteTest, ThreeServiceUnavailableAnswersGive502) {
  use_regular(openai_profile(fake_.base_url()));
  // The answers are numbered so that the error can be traced to the last try: it quotes "busy 3".
  for (int i = 1; i <= 3; ++i) {
    fake_.enqueue(kOpenAiChatPath, FakeAnswer::text(503, "busy " + std::to_string(i)));
  }
  // A fourth try would receive this answer and turn the result into a success.
  fake_.enqueue(kOpenAiChatPath, openai_text_answer("never reached", 1, 1));
  HttpResult r = complete({{"system_prompt", "s"}, {"user_prompt", "u"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body,
            R"({"error":"LLM text returned non-success status 503 Service Unavailable (3 tries): )"
            R"(busy 3","ok":false})");
  EXPECT_EQ(fake_.requests().size(), 3u);
}

TEST_F(LlmCompleteTest, ClientErrorsAreNotRetried) {
  use_regular(openai_profile(fake_.base_url()));
  // A retry would be answered with success.
  fake_.set_default(kOpenAiChatPath, openai_text_answer("never reached", 1, 1));
  fake_.enqueue(kOpenAiChatPath, FakeAnswer::json(400, {{"error", {{"message", "bad model"}}}}));
  HttpResult r = complete({{"system_prompt", "s"}, {"user_prompt", "u"}});
  // The provider's 400 reaches the client as 502, since the client's own request was valid. The
  // error names the real status and quotes the body, without a count of tries.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(
      body_of(r)["error"],
      R"(LLM text returned non-success status 400 Bad Request: {"error":{"message":"bad model"}})");
  EXPECT_EQ(fake_.requests().size(), 1u);

  fake_.enqueue(kOpenAiChatPath, FakeAnswer::text(401, "invalid key"));
  r = complete({{"system_prompt", "s"}, {"user_prompt", "u"}});
  EXPECT_EQ(body_of(r)["error"],
            "LLM text returned non-success status 401 Unauthorized: invalid key");
  // The count covers the whole test: one request for the 400 and one for the 401.
  EXPECT_EQ(fake_.requests().size(), 2u);
}

TEST_F(LlmCompleteTest, RetryAfterAnswerIsRetried) {
  use_regular(openai_profile(fake_.base_url()));
  // Unlike the 400 and 401 above, a 429 with Retry-After is followed by another try, which takes
  // the second queued answer.
  fake_.enqueue(kOpenAiChatPath,
                FakeAnswer::text(429, "slow down").with_header("Retry-After", "2"));
  fake_.enqueue(kOpenAiChatPath, openai_text_answer("after the wait", 1, 1));
  HttpResult r = complete({{"system_prompt", "s"}, {"user_prompt", "u"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r)["content"], "after the wait");
  EXPECT_EQ(fake_.requests().size(), 2u);
}

TEST_F(LlmCompleteTest, ClosedPortGivesTheCauseChain) {
  // No server is started on this port, so each connection attempt fails.
  const std::string base = "http://127.0.0.1:" + std::to_string(free_port());
  use_regular(openai_profile(base));
  HttpResult r = complete({{"system_prompt", "s"}, {"user_prompt", "u"}});
  EXPECT_EQ(r.status, 502);
  std::string error = body_of(r)["error"];
  // Tried three times: the causes say so above the transfer's own error.
  const std::string prefix =
      "LLM text request failed\n\nCaused by:\n    0: no connection (3 tries)\n    1: request to " +
      base + "/v1/chat/completions failed: ";
  EXPECT_TRUE(error.starts_with(prefix)) << error;
  // No line break after the prefix means that the second cause is the last one and that the
  // transfer's error stays on one line.
  EXPECT_EQ(error.find('\n', prefix.size()), std::string::npos) << error;
}

TEST_F(LlmCompleteTest, SubscriptionStreamWithCrlfLines) {
  write_login(unix_now() + 3600);
  use_regular(subscription_profile());
  FakeAnswer answer;
  answer.headers = {{"content-type", "text/event-stream"}};
  // The second chunk ends after "da" and the third begins with "ta:", with a pause between them,
  // so the reader has to keep an unfinished line until more bytes arrive. The completed event
  // carries the usage but an empty output, so the text must come from the deltas.
  answer.chunks = std::vector<StreamChunk>{
      {milliseconds(0), "event: response.created\r\ndata: {\"type\":\"response.created\"}\r\n\r\n"},
      {milliseconds(0),
       "data: {\"type\":\"response.output_text.delta\",\"delta\":\"Bon\"}\r\n\r\nda"},
      {milliseconds(10),
       "ta: {\"type\":\"response.output_text.delta\",\"delta\":\"jour \"}\r\n\r\n"},
      {milliseconds(0),
       "data: {\"type\":\"response.completed\",\"response\":{\"output\":[],"
       "\"usage\":{\"input_tokens\":4,\"output_tokens\":2}}}\r\n\r\n"},
      {milliseconds(0), "data: [DONE]\r\n\r\n"},
  };
  fake_.enqueue(kSubscriptionPath, answer);
  HttpResult r = complete({{"system_prompt", "s"}, {"user_prompt", "u"}, {"max_tokens", 5}});
  EXPECT_EQ(r.status, 200);
  // "Bon" and "jour " are joined with the trailing blank kept, whereas the plain OpenAI answer is
  // trimmed. The model name is the preset's, since the profile leaves it empty.
  EXPECT_EQ(r.body, R"({"content":"Bonjour ","model":"gpt-5.5","ok":true,"profile":"regular",)"
                    R"("provider":"openai_subscription",)"
                    R"("usage":{"input_tokens":4,"output_tokens":2,"total_tokens":6}})");
  std::vector<ReceivedRequest> got = fake_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, kSubscriptionPath);
  // The max_tokens of 5 from the request is not passed on in this style.
  EXPECT_EQ(got[0].body, R"({"messages":[{"content":"s","role":"system"},)"
                         R"({"content":"u","role":"user"}],"model":"gpt-5.5","stream":true})");
  EXPECT_EQ(got[0].header("authorization"), "Bearer tok");
}

TEST_F(LlmCompleteTest, ExpiredSubscriptionLoginIsRefused) {
  // The daemon starts while the login is valid, so the subscription profile
  // is its start-up profile; by the time of the request the login expired.
  restart_after([&] {
    write_login(unix_now() + 3600);
    use_regular(subscription_profile());
  });
  // The file changes under the running daemon, so the refusal shows that the expiry is read again
  // for the completion and that a valid start-up profile does not stand in for it.
  write_login(unix_now() - 1);
  HttpResult r = complete({{"system_prompt", "s"}, {"user_prompt", "u"}});
  EXPECT_EQ(r.status, 400);
  // Compared as parsed JSON, so it does not matter whether the answer escapes the Chinese
  // characters.
  EXPECT_EQ(body_of(r), (Json{{"ok", false},
                              {"error", std::string("invalid LLM configuration: ") + kExpired}}));
  // The expiry is noticed before a request is sent, hence 400 and not the 502 of a failed provider
  // call.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(LlmCompleteTest, StartUpProfileWhenSettingsNoLongerRead) {
  restart_after([&] { use_regular(openai_profile(fake_.base_url(), "startup")); });
  // The profile can no longer be read from the file, so the model "startup" in the answer must
  // come from what the daemon took at launch.
  write_file(daemon_->data_dir() / "settings.json", "{not json");
  fake_.enqueue(kOpenAiChatPath, openai_text_answer("still here", 1, 1));
  HttpResult r = complete({{"system_prompt", "s"}, {"user_prompt", "u"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r)["model"], "startup");
}

TEST_F(LlmCompleteTest, MaxTokensIsClamped) {
  use_regular(openai_profile(fake_.base_url()));
  fake_.set_default(kOpenAiChatPath, openai_text_answer("x", 1, 1));
  // Pairs of the given and the sent value, with 1 and 8192 as bounds: 0 is raised to 1, 100000 is
  // lowered to 8192, and 8192 and 77 pass unchanged. A negative number is refused with 422 instead
  // of being clamped.
  const std::pair<Json, int> cases[] = {{0, 1}, {100000, 8192}, {8192, 8192}, {77, 77}};
  for (const auto& [given, sent] : cases) {
    HttpResult r = complete({{"system_prompt", "s"}, {"user_prompt", "u"}, {"max_tokens", given}});
    EXPECT_EQ(r.status, 200) << given;
    // The list grows with each pass, so the last entry belongs to this case.
    EXPECT_EQ(fake_.requests().back().json()["max_tokens"], sent) << given;
  }
}

TEST_F(LlmCompleteTest, NonUtf8ErrorBodyIsDecodedAndCut) {
  use_regular(openai_profile(fake_.base_url()));
  // 1000 times "é" in ISO-8859-1, which decodes as windows-1252.
  fake_.enqueue(kOpenAiChatPath, FakeAnswer::text(400, "  " + std::string(1000, '\xE9') + "\n",
                                                  "text/plain; charset=ISO-8859-1"));
  HttpResult r = complete({{"system_prompt", "s"}, {"user_prompt", "u"}});
  EXPECT_EQ(r.status, 502);
  std::string quoted;
  // The cut counts characters and not bytes: 800 of the 1000 letters remain, which is 1600 bytes
  // in UTF-8, followed by three dots. The blanks before the text are trimmed first and do not
  // count.
  for (int i = 0; i < 800; ++i) quoted += "\xC3\xA9";
  EXPECT_EQ(body_of(r)["error"],
            "LLM text returned non-success status 400 Bad Request: " + quoted + "...");
}

TEST_F(LlmCompleteTest, RequestsRefusedBeforeAnyModelCall) {
  struct Case {
    std::string body;
    long status;
    std::string answer;
  };
  // A prompt of nothing but whitespace counts as missing. The first two rows get 400 although no
  // profile exists either, so the prompts are checked before the profile is looked up.
  const Case cases[] = {
      {R"({"system_prompt":" \n","user_prompt":""})", 400,
       R"({"error":"system_prompt is required","ok":false})"},
      {R"({"system_prompt":"s","user_prompt":"\t"})", 400,
       R"({"error":"user_prompt is required","ok":false})"},
      // No profile anywhere: neither settings.json nor a start-up profile.
      {R"({"system_prompt":"s","user_prompt":"u"})", 503,
       R"({"error":"LLM profile is not configured","ok":false})"},
  };
  for (const Case& c : cases) {
    HttpResult r = complete_text(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // An absent field fails while the body is being read and gives plain text with 422, unlike an
  // empty prompt, which gives JSON with 400.
  HttpResult missing = complete_text(R"({"system_prompt":"s"})");
  EXPECT_EQ(missing.status, 422);
  EXPECT_TRUE(missing.body.starts_with(
      "Failed to deserialize the JSON body into the target type: missing field `user_prompt`"))
      << missing.body;
  EXPECT_EQ(complete_text(R"({"system_prompt":"s","user_prompt":"u","max_tokens":-1})").status,
            422);
  EXPECT_EQ(complete_text("{").status, 400);
  EXPECT_TRUE(fake_.requests().empty());
}

// Providers that misbehave: the answers name what went wrong, the request
// ends within the profile's limit and the daemon stays up. Only the provider
// that never answers meets a short limit, which no answer can race.
TEST_F(LlmCompleteTest, MisbehavingProvidersGiveTheirErrors) {
  use_regular(openai_profile(fake_.base_url()));

  // Answers that are not JSON are told on one line, with their start.
  fake_.enqueue(kOpenAiChatPath, FakeAnswer::text(200, "\xFF\xFEgarbage"));
  HttpResult garbage = complete({{"system_prompt", "s"}, {"user_prompt", "u"}});
  EXPECT_EQ(garbage.status, 502);
  // Each of the two invalid bytes becomes the replacement character U+FFFD, written here as its
  // three UTF-8 bytes, so the answer stays valid JSON.
  EXPECT_EQ(body_of(garbage)["error"],
            "model answer is not JSON (content type text/plain; charset=utf-8): "
            "\xEF\xBF\xBD\xEF\xBF\xBDgarbage");
  fake_.enqueue(kOpenAiChatPath,
                FakeAnswer::text(200, "<html>\n<body>Sign in</body>\n</html>\n", "text/html"));
  HttpResult html = complete({{"system_prompt", "s"}, {"user_prompt", "u"}});
  EXPECT_EQ(html.status, 502);
  // Line breaks inside the page become single blanks and the last one is dropped.
  EXPECT_EQ(
      body_of(html)["error"],
      "model answer is not JSON (content type text/html): <html> <body>Sign in</body> </html>");

  Json quick = openai_profile(fake_.base_url());
  quick["request_timeout_seconds"] = 0.5;
  use_regular(quick);
  // A default and not a queued answer, because each retry has to meet the same silence. The delay
  // of 60 seconds is far beyond the limit of half a second.
  fake_.set_default(kOpenAiChatPath, FakeAnswer::text(200, "late").after(milliseconds(60000)));
  HttpResult silent = complete({{"system_prompt", "s"}, {"user_prompt", "u"}});
  EXPECT_EQ(silent.status, 502);
  std::string error = body_of(silent)["error"];
  EXPECT_TRUE(error.starts_with("LLM text request failed\n\nCaused by:\n    ")) << error;
  EXPECT_NE(error.find("timed out"), std::string::npos) << error;
  // One request each for the two bodies that are not JSON, then three tries for the silent
  // provider.
  EXPECT_EQ(fake_.requests().size(), 5u);

  write_login(unix_now() + 3600);
  use_regular(subscription_profile());
  FakeAnswer broken;
  broken.headers = {{"content-type", "text/event-stream"}};
  // One complete event with an invalid byte in its text, then the start of a second event that is
  // cut off by the closed connection. The expected error is about reading the stream, not about
  // that byte or the unfinished JSON.
  broken.chunks = std::vector<StreamChunk>{
      {milliseconds(0), "data: {\"type\":\"output_text.delta\",\"delta\":\"a\xFF\"}\n\ndata: {"}};
  broken.close_mid_stream = true;
  fake_.enqueue(kSubscriptionPath, broken);
  HttpResult cut = complete({{"system_prompt", "s"}, {"user_prompt", "u"}});
  EXPECT_EQ(cut.status, 502);
  EXPECT_TRUE(body_of(cut)["error"].get<std::string>().starts_with(
      "failed to read LLM text stream chunk\n\nCaused by:\n    "))
      << cut.body;

  // Here the blank line completes the event, so its broken JSON is reported as such and not as a
  // cut stream.
  fake_.enqueue(kSubscriptionPath,
                FakeAnswer::text(200, "data: {\"type\":\n\n", "text/event-stream"));
  HttpResult malformed = complete({{"system_prompt", "s"}, {"user_prompt", "u"}});
  EXPECT_EQ(malformed.status, 502);
  EXPECT_TRUE(body_of(malformed)["error"].get<std::string>().starts_with(
      "invalid LLM stream JSON data\n\nCaused by:\n    "))
      << malformed.body;

  EXPECT_EQ(http_call("GET", daemon_->base_url() + "/health").status, 200);
}

}  // namespace
}  // namespace korvend::testing
