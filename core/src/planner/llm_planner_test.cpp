// The provider planner against the scripted fake provider: the bodies it
// sends, byte for byte, and what it makes of the answers.
#include "core/src/planner/llm_planner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"
#include "base/src/json_writer.hpp"
#include "core/src/planner/fallback_planner.hpp"
#include "core/src/planner/system_prompt.hpp"
#include "core/src/planner/testing.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"

namespace korvend::planner {
namespace {

using boost::asio::awaitable;
using chat::MessageRole;
using chat::SessionMessage;
using korvend::testing::FakeAnswer;
using korvend::testing::FakeProvider;
using korvend::testing::kAnthropicMessagesPath;
using korvend::testing::kOpenAiChatPath;
using korvend::testing::kSubscriptionPath;
using korvend::testing::SseEvent;
using Json = nlohmann::json;
using testing::capability;
using testing::chat_message;
using testing::fake_client;
using testing::fake_profile;

// The cache mark expected in Anthropic bodies: on the system text and the last tool, and for a
// step also on the last block of the last message.
const Json kEphemeralCache = {{"type", "ephemeral"}};
// The schema expected in a body for a capability made with a null schema (zeta.tool) or with none
// given (orders.place).
const Json kNoArgsSchema = {{"type", "object"}, {"properties", Json::object()}};
const Json kQuoteSchema = {{"type", "object"},
                           {"properties", {{"symbol", {{"type", "string"}}}}},
                           {"required", {"symbol"}}};

// Deltas a sink received, and whether any arrived on the transfer's thread.
struct DeltaLog {
  // Guards both fields below; the sink takes it for each delta, and the tests take it again before
  // they read the log.
  std::mutex mu;
  std::vector<PlannerDelta> deltas;
  bool off_task = false;

  // The sink captures this object by pointer, so the log must outlive the step that uses it. The
  // tests declare it as a local and wait for the step to finish before reading.
  PlannerDeltaSink sink() {
    return [this](const PlannerDelta& delta) {
      std::lock_guard lock(mu);
      deltas.push_back(delta);
      // The flag is sticky: one delta delivered on a blocking thread is enough to fail the check
      // at the end, whatever thread the later ones come on.
      if (Runtime::on_blocking_thread()) off_task = true;
    };
  }
};

// A subscription login valid for an hour (token " tok ") and the
// subscription endpoint on the fake provider, while it lives.
struct SubscriptionLogin {
  // Sets up the file and the two environment variables before a planner is asked to send, so the
  // login must be declared ahead of the requests that need it.
  explicit SubscriptionLogin(const FakeProvider& fake)
      : login_path("QZ_OPENAI_SUBSCRIPTION_AUTH_PATH", write_login(dir)),
        endpoint("KORVEND_OPENAI_SUBSCRIPTION_BASE_URL", fake.base_url()) {}

  // Static because it runs while the members are still being built, and may use only the directory
  // passed in.
  static std::string write_login(const korvend::testing::TempDir& dir) {
    std::filesystem::path login = dir.path() / "login.json";
    // Seconds since the epoch plus 3600, which puts the expiry one hour after the moment the test
    // starts.
    auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count() +
                   3600;
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before its path is returned. The spaces around the token are deliberate input: the
    // subscription test expects "Bearer tok".
    std::ofstream(login) << Json({{"access_token", " tok "}, {"expires_at", expires}}).dump();
    return login.string();
  }

  // Must stay the first member. Members are built in declaration order, and the initializer of
  // login_path already writes into this directory; on destruction the order is reversed, so the
  // directory goes last.
  korvend::testing::TempDir dir;
  testing::ScopedEnv login_path;
  testing::ScopedEnv endpoint;
};

class LlmPlannerTest : public ::testing::Test {
 protected:
  // Drives a coroutine to its end from the test's plain thread, under a deadline, so a step that
  // hangs fails the test instead of blocking it.
  template <class T>
  T run(awaitable<T> task) {
    return async_test::run_with_deadline(runtime_, std::move(task));
  }

  // The one request the fake received at `path`, as sent.
  std::string sent_body(std::string_view path, size_t index = 0) {
    // The index counts the requests to this one path in the order received, so a test that sends
    // twice reads the second body with index 1. A missing request is recorded as a failure and
    // gives an empty string, because the fatal assertions cannot be used in a function that
    // returns a value.
    std::vector<korvend::testing::ReceivedRequest> got = fake_.requests_to(path);
    if (got.size() <= index) {
      ADD_FAILURE() << "no request " << index << " to " << path;
      return "";
    }
    return got[index].body;
  }

  // The two styles take different base addresses: the OpenAI one carries the "/v1" segment, the
  // Anthropic one does not.
  std::string anthropic_url() const { return fake_.base_url(); }
  std::string openai_url() const { return fake_.base_url() + "/v1"; }

  // Declared before the runtime, so it is destroyed after it: the provider is still there while
  // the runtime shuts down.
  FakeProvider fake_;
  Runtime runtime_;
};

// Checks how a mixed conversation is laid out for Anthropic. The system message joins the
// planner's own prompt after a blank line, the assistant's kept blocks go out as they were stored,
// and the two tool messages in a row become one user message with two results.
TEST_F(LlmPlannerTest, AnthropicStepSendsTheConversationWithThinkingAndCaching) {
  // The text is empty, so the expected assistant message holds just the thinking block and the
  // tool call, with no text block between them.
  SessionMessage assistant = chat_message(MessageRole::kAssistant, "");
  assistant.thinking_blocks.push_back(
      {{"type", "thinking"}, {"thinking", "need a quote"}, {"signature", "sig"}});
  assistant.tool_use_blocks.push_back({{"type", "tool_use"},
                                       {"id", "tu_1"},
                                       {"name", "quote_get"},
                                       {"input", {{"symbol", "AAPL"}}}});
  // The result for "tu_2" answers no call in the assistant message; it is sent all the same, and
  // as the last block it carries the cache mark.
  StepRequest request("s-1", {chat_message(MessageRole::kSystem, "Keep it short."),
                              chat_message(MessageRole::kUser, "Buy 2 AAPL"), assistant,
                              chat_message(MessageRole::kTool, "190.5", "tu_1"),
                              chat_message(MessageRole::kTool, "market open", "tu_2")});
  Capabilities capabilities = {capability("quote.get", kQuoteSchema), capability("orders.place")};

  // The answer names the tool "orders_place", the name it was offered under, and gives input and
  // output tokens without a total.
  fake_.enqueue(kAnthropicMessagesPath, FakeAnswer::json(200, Json::parse(R"({
      "content": [{"type": "text", "text": "Placing it."},
                  {"type": "tool_use", "id": "tu_3", "name": "orders_place", "input": {"qty": 2}}],
      "stop_reason": "tool_use", "usage": {"input_tokens": 100, "output_tokens": 20}})")));

  LlmPlanner planner(fake_client(fake_profile(anthropic_url())));
  Result<PlannerStep> step = run(planner.plan_step(request, capabilities));
  ASSERT_TRUE(step.has_value()) << step.error().report();

  Json want = {
      {"model", "fake-model"},
      // 4096 of thinking by default, so at least 4096 + 1024 to write.
      {"max_tokens", 5120},
      {"thinking", {{"type", "enabled"}, {"budget_tokens", 4096}}},
      {"system", Json::array({{{"type", "text"},
                               {"text", build_system_prompt() + "\n\nKeep it short."},
                               {"cache_control", kEphemeralCache}}})},
      {"messages",
       Json::array(
           {{{"role", "user"}, {"content", "Buy 2 AAPL"}},
            {{"role", "assistant"},
             {"content",
              Json::array({assistant.thinking_blocks[0], assistant.tool_use_blocks[0]})}},
            {{"role", "user"},
             {"content",
              Json::array({{{"type", "tool_result"}, {"tool_use_id", "tu_1"}, {"content", "190.5"}},
                           {{"type", "tool_result"},
                            {"tool_use_id", "tu_2"},
                            {"content", "market open"},
                            {"cache_control", kEphemeralCache}}})}}})},
      {"tools", Json::array({{{"name", "quote_get"},
                              {"description", "Tool quote.get"},
                              {"input_schema", kQuoteSchema}},
                             {{"name", "orders_place"},
                              {"description", "Tool orders.place"},
                              {"input_schema", kNoArgsSchema},
                              {"cache_control", kEphemeralCache}}})},
      {"tool_choice", {{"type", "auto"}, {"disable_parallel_tool_use", false}}}};
  // Compares text, not parsed JSON, so key order and spacing count as well as the values.
  EXPECT_EQ(sent_body(kAnthropicMessagesPath), korvend::json::compact(want));
  EXPECT_TRUE(build_system_prompt().starts_with(base_system_prompt()));

  EXPECT_EQ(step->text, "Placing it.");
  ASSERT_EQ(step->tool_calls.size(), 1u);
  // The name is mapped back from "orders_place" to the capability's own "orders.place", and the
  // call's id is kept so that a later result can refer to it.
  EXPECT_EQ(step->tool_calls[0],
            (ToolPlan{"orders.place", std::nullopt, "tu_3", Json({{"qty", 2}})}));
  EXPECT_EQ(step->stop_reason, PlannerStopReason::kToolUse);
  // The total is not in the answer: it is the sum, 100 + 20 = 120.
  EXPECT_EQ(step->usage,
            (records::TokenUsage{.input_tokens = 100, .output_tokens = 20, .total_tokens = 120}));
}

// Covers a plan written as text instead of a native tool call. The JSON sits inside a Markdown
// fence, the tool name has spaces around it and the arguments are null; the plan still comes out
// as memory_search with an empty object and no call id.
TEST_F(LlmPlannerTest, AnthropicJsonPlanFromText) {
  records::ChatContext context;
  context.user_profile_summary = "likes tech";
  PlanRequest request("s-2", "find my notes", context);
  Capabilities capabilities = {capability("memory_search", kQuoteSchema)};
  fake_.enqueue(kAnthropicMessagesPath, FakeAnswer::json(200, Json::parse(R"({
      "content": [{"type": "thinking", "thinking": "x"},
                  {"type": "text", "text": "```json\n{\"tool_call\":{\"name\":\" memory_search \",\"args\":null}}\n```"}],
      "usage": {"input_tokens": 5, "output_tokens": 6}})")));

  llm::LlmConfig config = fake_profile(anthropic_url());
  // Sent as it stands. The plan body asks for no thinking, so the limit is not raised to 5120 as
  // it is for the step above.
  config.max_tokens = 300;
  LlmPlanner planner(fake_client(config));
  Result<PlanOutcome> outcome = run(planner.plan_json(request, capabilities));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().report();

  // The context is appended to the user message as compact JSON holding just the field that was
  // set. Unlike a step, the plan puts no cache mark on its message and sends no tool choice.
  Json want = {{"model", "fake-model"},
               {"max_tokens", 300},
               {"system", Json::array({{{"type", "text"},
                                        {"text", build_system_prompt()},
                                        {"cache_control", kEphemeralCache}}})},
               {"messages", Json::array({{{"role", "user"},
                                          {"content",
                                           "User message:\nfind my notes\n\nRuntime context JSON:\n"
                                           "{\"user_profile_summary\":\"likes tech\"}"}}})},
               {"tools", Json::array({{{"name", "memory_search"},
                                       {"description", "Tool memory_search"},
                                       {"input_schema", kQuoteSchema},
                                       {"cache_control", kEphemeralCache}}})}};
  EXPECT_EQ(sent_body(kAnthropicMessagesPath), korvend::json::compact(want));
  EXPECT_EQ(outcome->plan, (ToolPlan{"memory_search", std::nullopt, std::nullopt, Json::object()}));
  EXPECT_EQ(outcome->usage,
            (records::TokenUsage{.input_tokens = 5, .output_tokens = 6, .total_tokens = 11}));

  // plan() yields the same plan without the usage.
  fake_.enqueue(kAnthropicMessagesPath,
                FakeAnswer::json(200, Json::parse(R"({"content":[],"usage":{"input_tokens":1}})")));
  // An empty content array is a readable answer that names no tool, so the result holds a value,
  // and that value is nullopt. Content that is absent altogether is an error, as the failure cases
  // show.
  Result<std::optional<ToolPlan>> none = run(planner.plan(request, capabilities));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);
}

// Sends a plan and then a step to the same path, so the second body is read with index 1. The
// style is given with spaces and capitals and must still select the OpenAI format.
TEST_F(LlmPlannerTest, OpenAiRequestsAndAnswers) {
  llm::LlmConfig config = fake_profile(openai_url(), " OpenAI ");
  config.max_tokens = 700;
  LlmPlanner planner(fake_client(config));
  // Listed in the reverse of the order expected in the body: alpha, made with "a", comes out ahead
  // of zeta.tool, made with "b". In the Anthropic step above neither capability has this argument,
  // and the given order is kept.
  Capabilities capabilities = {capability("zeta.tool", nullptr, "b"),
                               capability("alpha", kQuoteSchema, "a")};
  // Shared by both expected bodies, since the plan and the step must offer the same tools in the
  // same order.
  Json tools = Json::array(
      {{{"type", "function"},
        {"function",
         {{"name", "alpha"}, {"description", "Tool alpha"}, {"parameters", kQuoteSchema}}}},
       {{"type", "function"},
        {"function",
         {{"name", "zeta_tool"},
          {"description", "Tool zeta.tool"},
          {"parameters", kNoArgsSchema}}}}});

  // The JSON plan: a native call wins over the text.
  fake_.enqueue(kOpenAiChatPath, FakeAnswer::json(200, Json::parse(R"({"choices":[{"message":{
      "content":"{\"name\":\"alpha\"}",
      "tool_calls":[{"id":"call_1","type":"function","function":{"name":"zeta_tool","arguments":"{\"x\":1}"}}]}}],
      "usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})")));
  Result<PlanOutcome> outcome = run(planner.plan_json(PlanRequest("s", "go"), capabilities));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().report();
  EXPECT_EQ(sent_body(kOpenAiChatPath),
            korvend::json::compact(Json{
                {"model", "fake-model"},
                {"max_tokens", 700},
                {"messages", Json::array({{{"role", "system"}, {"content", build_system_prompt()}},
                                          {{"role", "user"}, {"content", "go"}}})},
                {"tools", tools},
                {"tool_choice", "auto"}}));
  // The call's arguments arrive as a string of JSON and are parsed into an object. The content
  // names alpha, but the native call to zeta_tool decides, and its id "call_1" comes along.
  EXPECT_EQ(outcome->plan, (ToolPlan{"zeta.tool", std::nullopt, "call_1", Json({{"x", 1}})}));
  EXPECT_EQ(outcome->usage,
            (records::TokenUsage{.input_tokens = 3, .output_tokens = 4, .total_tokens = 7}));

  // The step: system prompt merged into the conversation's system text.
  llm::LlmConfig tuned = config;
  // Each of these settings adds a field to the expected step body: parallel_tool_calls set to
  // false, and a thinking object with the effort. The plan body above was sent without them and
  // has neither.
  tuned.parallel_tools = false;
  tuned.reasoning_effort = "high";
  tuned.api_style = "openai";
  LlmPlanner step_planner(fake_client(tuned));
  fake_.enqueue(kOpenAiChatPath,
                FakeAnswer::json(200, Json::parse(R"({"choices":[{"message":{"content":" Done. "},
                                                     "finish_reason":"length"}]})")));
  StepRequest request(
      "s", {chat_message(MessageRole::kSystem, "A"), chat_message(MessageRole::kUser, "hello")});
  Result<PlannerStep> step = run(step_planner.plan_step(request, capabilities));
  ASSERT_TRUE(step.has_value()) << step.error().report();
  // Besides the tuned fields, the system message "A" is folded into the planner's prompt after a
  // blank line, which leaves one system message at the front.
  EXPECT_EQ(sent_body(kOpenAiChatPath, 1),
            korvend::json::compact(Json{
                {"model", "fake-model"},
                {"max_tokens", 700},
                {"messages",
                 Json::array({{{"role", "system"}, {"content", build_system_prompt() + "\n\nA"}},
                              {{"role", "user"}, {"content", "hello"}}})},
                {"tools", tools},
                {"tool_choice", "auto"},
                {"parallel_tool_calls", false},
                {"thinking", {{"type", "enabled"}, {"reasoning_effort", "high"}}}}));
  // The spaces around the model's text are trimmed.
  EXPECT_EQ(step->text, "Done.");
  EXPECT_TRUE(step->tool_calls.empty());
  // The finish reason "length" does not become a stop reason of its own here: a step without tool
  // calls ends the turn.
  EXPECT_EQ(step->stop_reason, PlannerStopReason::kEndTurn);
}

// The subscription endpoint answers with an event stream even for the operations that take no
// sink, so plan_json and plan_step must gather the events into a whole answer themselves.
TEST_F(LlmPlannerTest, SubscriptionAnswersStream) {
  SubscriptionLogin login(fake_);
  // The base address in the profile plays no part: the requests go to the endpoint set through the
  // environment by the login above.
  LlmPlanner planner(fake_client(fake_profile("unused", "anthropic", "openai_subscription")));
  Capabilities capabilities = {capability("memory.search")};

  // The arguments come in two pieces, {"q": and "x"}, tied to their call by the item id "fc". The
  // completed event has an empty output list, so the call has to be put together from the earlier
  // events.
  fake_.enqueue(
      kSubscriptionPath,
      korvend::testing::sse_answer(
          {{"",
            Json::parse(
                R"({"type":"response.output_item.added","item":{"type":"function_call","id":"fc","call_id":"call_9","name":"memory_search","arguments":""}})")},
           {"",
            Json::parse(
                R"({"type":"response.function_call_arguments.delta","item_id":"fc","delta":"{\"q\":"})")},
           {"",
            Json::parse(
                R"({"type":"response.function_call_arguments.delta","item_id":"fc","delta":"\"x\"}"})")},
           {"",
            Json::parse(
                R"({"type":"response.completed","response":{"output":[],"usage":{"input_tokens":8,"output_tokens":2,"total_tokens":10}}})")}},
          true));
  Result<PlanOutcome> outcome = run(planner.plan_json(PlanRequest("s", "look"), capabilities));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().report();
  // The whole request is fetched here, not just its body, because the authorization header is
  // checked too.
  std::vector<korvend::testing::ReceivedRequest> got = fake_.requests_to(kSubscriptionPath);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(got[0].body,
            korvend::json::compact(Json{
                {"model", "fake-model"},
                {"stream", true},
                {"messages", Json::array({{{"role", "system"}, {"content", build_system_prompt()}},
                                          {{"role", "user"}, {"content", "look"}}})},
                {"tools", Json::array({{{"type", "function"},
                                        {"function",
                                         {{"name", "memory_search"},
                                          {"description", "Tool memory.search"},
                                          {"parameters", kNoArgsSchema}}}}})},
                {"tool_choice", "auto"}}));
  // The id kept is the call_id "call_9", not the item id "fc" that merely links the pieces within
  // the stream.
  EXPECT_EQ(outcome->plan, (ToolPlan{"memory.search", std::nullopt, "call_9", Json({{"q", "x"}})}));
  EXPECT_EQ(outcome->usage,
            (records::TokenUsage{.input_tokens = 8, .output_tokens = 2, .total_tokens = 10}));

  // The step too, with stream true and no max_tokens.
  fake_.enqueue(kSubscriptionPath,
                korvend::testing::sse_answer(
                    {{"", Json::parse(R"({"type":"response.output_text.delta","delta":"Hi"})")}}));
  // The stream ends after a single text delta, with no completed event and no closing [DONE] line,
  // and the text still makes a step.
  Result<PlannerStep> step = run(
      planner.plan_step(StepRequest("s", {chat_message(MessageRole::kUser, "x")}), capabilities));
  ASSERT_TRUE(step.has_value()) << step.error().report();
  EXPECT_EQ(step->text, "Hi");
  // Entry 1, since the plan request above was the first on this path.
  Json body = fake_.requests_to(kSubscriptionPath)[1].json();
  EXPECT_EQ(body["stream"], true);
  EXPECT_FALSE(body.contains("max_tokens"));
}

// Replays a stream of content blocks and checks both results: the step put together at the end and
// the deltas handed on along the way. The thinking delta for block 2 comes without a start event
// and must still produce a thinking block.
TEST_F(LlmPlannerTest, AnthropicStreamedStepRebuildsTheAnswer) {
  auto event = [](const char* text) { return SseEvent{"", Json::parse(text)}; };
  fake_.enqueue(
      kAnthropicMessagesPath,
      korvend::testing::sse_answer(
          {event(
               R"({"type":"message_start","message":{"usage":{"input_tokens":10,"output_tokens":1}}})"),
           event(
               R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"tu","name":"orders_place","input":{}}})"),
           event(
               R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"qty\":"}})"),
           event(
               R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"3}"}})"),
           event(
               R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})"),
           event(
               R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"On it"}})"),
           event(
               R"({"type":"content_block_delta","index":2,"delta":{"type":"thinking_delta","thinking":"hm"}})"),
           event(
               R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":50}})"),
           event(R"({"type":"message_stop"})")}));
  // Declared ahead of the run so that it outlives the sink, which points into it.
  DeltaLog log;
  LlmPlanner planner(fake_client(fake_profile(anthropic_url())));
  Result<PlannerStep> step =
      run(planner.plan_step_streaming(StepRequest("s", {chat_message(MessageRole::kUser, "buy")}),
                                      {capability("orders.place")}, log.sink()));
  ASSERT_TRUE(step.has_value()) << step.error().report();

  Json body = Json::parse(sent_body(kAnthropicMessagesPath));
  EXPECT_EQ(body["stream"], true);
  // The same limit as for the step that is not streamed: 4096 of thinking plus 1024 to write.
  EXPECT_EQ(body["max_tokens"], 5120);

  // The stream sent no signature, so the rebuilt block has none either.
  EXPECT_EQ(step->thinking_blocks,
            std::vector<Json>{Json({{"type", "thinking"}, {"thinking", "hm"}})});
  EXPECT_EQ(step->text, "On it");
  EXPECT_EQ(
      step->tool_calls,
      std::vector<ToolPlan>{(ToolPlan{"orders.place", std::nullopt, "tu", Json({{"qty", 3}})})});
  // The output limit was reached, but a streamed step has no max_tokens.
  EXPECT_EQ(step->stop_reason, PlannerStopReason::kToolUse);
  // Input tokens come from message_start. The output count of 50 in message_delta replaces the
  // earlier 1 instead of adding to it, so the total is 10 + 50 = 60.
  EXPECT_EQ(step->usage,
            (records::TokenUsage{.input_tokens = 10, .output_tokens = 50, .total_tokens = 60}));
  std::lock_guard lock(log.mu);
  // Deltas are in order of arrival, and argument pieces are passed on as raw text: {"qty": and 3}
  // are not valid JSON until joined into {"qty":3}.
  EXPECT_EQ(log.deltas, (std::vector<PlannerDelta>{ToolArgumentsDelta{"{\"qty\":", "tu", 0},
                                                   ToolArgumentsDelta{"3}", "tu", 0},
                                                   TextDelta{"On it"}, ReasoningDelta{"hm"}}));
  EXPECT_FALSE(log.off_task);
}

// The call with index 1 arrives before the one with index 0. The finished step lists them by
// index, alpha then beta, while the sink sees them as they came, beta's arguments first.
TEST_F(LlmPlannerTest, OpenAiStreamedStepGathersCallsInIndexOrder) {
  auto event = [](const char* text) { return SseEvent{"", Json::parse(text)}; };
  FakeAnswer answer = korvend::testing::sse_answer(
      {event(R"({"choices":[{"delta":{"role":"assistant","content":""}}]})"),
       event(
           R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c2","type":"function","function":{"name":"beta","arguments":"{}"}}]}}]})"),
       event(
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"alpha","arguments":"{\"a\""}}]}}]})"),
       event(
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]}}]})"),
       event(
           R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":4,"completion_tokens":6,"total_tokens":10}})")},
      true);
  // The last line arrives without its line feed.
  answer.chunks->back().data = "data: [DONE]";
  // The answer is moved in after its last chunk was altered, so a reader that waits for a line
  // feed before it handles a line is put to the test at the end of the stream.
  fake_.enqueue(kOpenAiChatPath, std::move(answer));
  DeltaLog log;
  LlmPlanner planner(fake_client(fake_profile(openai_url(), "openai")));
  Result<PlannerStep> step =
      run(planner.plan_step_streaming(StepRequest("s", {chat_message(MessageRole::kUser, "go")}),
                                      {capability("alpha"), capability("beta")}, log.sink()));
  ASSERT_TRUE(step.has_value()) << step.error().report();

  Json body = Json::parse(sent_body(kOpenAiChatPath));
  EXPECT_EQ(body["stream"], true);
  // No thinking budget is added to the limit here, in contrast to the 5120 of the Anthropic step.
  EXPECT_EQ(body["max_tokens"], 4096);
  // Usage is not asked for in the request, yet it is read when a chunk carries it, as the totals
  // below show.
  EXPECT_FALSE(body.contains("stream_options"));

  ASSERT_EQ(step->tool_calls.size(), 2u);
  // The pieces {"a" and :1} join into {"a":1}.
  EXPECT_EQ(step->tool_calls[0], (ToolPlan{"alpha", std::nullopt, "c1", Json({{"a", 1}})}));
  EXPECT_EQ(step->tool_calls[1], (ToolPlan{"beta", std::nullopt, "c2", Json::object()}));
  EXPECT_EQ(step->stop_reason, PlannerStopReason::kToolUse);
  EXPECT_EQ(step->usage,
            (records::TokenUsage{.input_tokens = 4, .output_tokens = 6, .total_tokens = 10}));
  std::lock_guard lock(log.mu);
  // The empty content of the first chunk is passed on as an empty text delta. The second piece for
  // index 0 has no id of its own, so the "c1" reported with it is remembered from the first piece.
  EXPECT_EQ(log.deltas, (std::vector<PlannerDelta>{TextDelta{""}, ToolArgumentsDelta{"{}", "c2", 1},
                                                   ToolArgumentsDelta{"{\"a\"", "c1", 0},
                                                   ToolArgumentsDelta{":1}", "c1", 0}}));
  EXPECT_FALSE(log.off_task);
}

// The size a planner gives for a step request is its counter's count of
// the body it then sends, in either wire style and whatever the
// conversation holds; a fallback chain gives the largest of its members'.
TEST_F(LlmPlannerTest, TheStepRequestSizeIsTheCountOfTheBodySent) {
  // Quotes, line breaks and a tab are escaped in JSON, and the user message below holds characters
  // outside ASCII. A size counted on the plain texts would therefore differ from one counted on
  // the body.
  SessionMessage summary = chat_message(MessageRole::kSystem, "[h]\nearlier \"work\"\n\tdone");
  summary.summary = true;
  SessionMessage asked = chat_message(MessageRole::kAssistant, "looking");
  asked.tool_use_blocks.push_back(
      {{"type", "tool_use"}, {"id", "c1"}, {"name", "alpha"}, {"input", {{"q", "x y"}}}});
  SessionMessage answered = chat_message(MessageRole::kTool, R"({"status":"ok","result":[1,2]})");
  answered.tool_call_id = "c1";
  answered.tool_name = "alpha";
  const std::vector<SessionMessage> conversation = {
      summary, chat_message(MessageRole::kUser, "find 株価 for me"), asked, answered};
  const Capabilities offered = {capability("alpha"), capability("beta")};
  // Two different counters are used, so the size has to follow whichever counter is passed in.
  std::shared_ptr<const core::TokenCounter> heuristic = core::make_token_counter("heuristic");
  std::shared_ptr<const core::TokenCounter> cl100k = core::make_token_counter("cl100k_base");

  for (const char* style : {"openai", "anthropic"}) {
    SCOPED_TRACE(style);
    const bool openai = std::string(style) == "openai";
    const char* path = openai ? kOpenAiChatPath : kAnthropicMessagesPath;
    // One answer per style, queued before the step is sent; its text does not matter, as the test
    // looks at the request alone.
    fake_.enqueue(path, openai ? korvend::testing::openai_text_stream({"ok"}, 1, 1)
                               : korvend::testing::anthropic_text_stream({"ok"}, 1, 1));
    LlmPlanner planner(fake_client(fake_profile(openai ? openai_url() : anthropic_url(), style)));
    StepRequest request("s", conversation);
    // Both sizes are taken before anything is sent, then compared with a count of the body the
    // provider received. The check fails as soon as sizing and sending build their bodies
    // differently.
    std::uint64_t counted = planner.step_request_tokens(request, offered, *heuristic);
    std::uint64_t exact = planner.step_request_tokens(request, offered, *cl100k);
    // The braces pass an empty sink: a streamed step can be run without anyone listening to its
    // deltas.
    ASSERT_TRUE(run(planner.plan_step_streaming(request, offered, {})));
    std::vector<korvend::testing::ReceivedRequest> sent = fake_.requests_to(path);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(counted, heuristic->count_tokens(sent.back().body));
    EXPECT_EQ(exact, cl100k->count_tokens(sent.back().body));
  }

  llm::LlmConfig first = fake_profile(openai_url(), "openai");
  llm::LlmConfig second = fake_profile(anthropic_url(), "anthropic");
  // The model name is written into the body, so a longer one raises this member's count. The
  // expected value is computed with max, so the test does not depend on which member turns out
  // larger.
  second.model = "a-model-with-a-much-longer-name";
  Result<FallbackPlanner> chain = FallbackPlanner::create(
      {FallbackMember{"one", fake_client(first)}, FallbackMember{"two", fake_client(second)}});
  ASSERT_TRUE(chain);
  StepRequest request("s", conversation);
  // The single sizes come from the free function, which needs just a profile and no planner.
  EXPECT_EQ(chain->step_request_tokens(request, offered, *heuristic),
            std::max(step_request_tokens(first, request, offered, *heuristic),
                     step_request_tokens(second, request, offered, *heuristic)));
}

// A step sized with its body kept (size_step) sends that body as it stands:
// the bytes a step built afresh would send, the size measured on them, and
// the answer's tools read against the offer it was built with. A body kept
// by another planner is not sent: that planner builds its own.
TEST_F(LlmPlannerTest, ASizedStepSendsTheBodyItMeasured) {
  const std::vector<SessionMessage> conversation = {chat_message(MessageRole::kUser, "find it")};
  // The second name contains a dot on purpose: on the wire it is beta_search, so the answer can be
  // read back correctly only with the name map of the offer.
  const Capabilities offered = {capability("alpha"), capability("beta.search")};
  std::shared_ptr<const core::TokenCounter> cl100k = core::make_token_counter("cl100k_base");
  // Makes a new answer for each of the three requests, always a call of beta_search with empty
  // arguments.
  auto call_answer = [] {
    return korvend::testing::sse_answer(
        {SseEvent{
             "",
             Json::parse(
                 R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"beta_search","arguments":"{}"}}]}}]})")},
         SseEvent{"", Json::parse(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})")}},
        true);
  };
  LlmPlanner planner(fake_client(fake_profile(openai_url(), "openai")));
  fake_.enqueue(kOpenAiChatPath, call_answer());
  ASSERT_TRUE(run(planner.plan_step_streaming(StepRequest("s", conversation), offered, {})));
  // The reference for the comparison below: the body of an ordinary streamed step for the same
  // conversation and capabilities.
  const std::string fresh = sent_body(kOpenAiChatPath, 0);

  StepRequest request = StepRequest::borrowing("s", conversation);
  SizedStep sized = planner.size_step(request, offered, *cl100k);
  ASSERT_NE(sized.built, nullptr);
  EXPECT_EQ(sized.tokens, planner.step_request_tokens(request, offered, *cl100k));
  // Hands the kept body back to the planner that built it. The bound set next must not show in the
  // body, since the sent text has to equal the fresh one, which had no bound.
  request.built = sized.built;
  request.tokens_at_most = sized.tokens;
  fake_.enqueue(kOpenAiChatPath, call_answer());
  // The tools are in the body already: none are handed over again.
  Result<PlannerStep> step = run(planner.plan_step_streaming(request, {}, {}));
  ASSERT_TRUE(step.has_value()) << step.error().report();
  // Had the body been rebuilt from the empty list passed in, its tools would be empty and the
  // texts would differ.
  EXPECT_EQ(sent_body(kOpenAiChatPath, 1), fresh);
  EXPECT_EQ(sized.tokens, cl100k->count_tokens(fresh));
  ASSERT_EQ(step->tool_calls.size(), 1u);
  // No capabilities were passed with this call, so the original name can only have come from the
  // offer kept with the body.
  EXPECT_EQ(step->tool_calls[0].tool_name, "beta.search");

  llm::LlmConfig other_profile = fake_profile(openai_url(), "openai");
  other_profile.model = "another-model";
  // Uses the same address and style but is a separate planner, so the owner check fails even
  // though the request still carries the kept body.
  LlmPlanner other(fake_client(other_profile));
  fake_.enqueue(kOpenAiChatPath, call_answer());
  // The capabilities are passed this time because this planner has to build its own body from
  // them.
  ASSERT_TRUE(run(other.plan_step_streaming(request, offered, {})));
  // The kept body names the first profile's model, so finding the other one shows that it was not
  // sent.
  EXPECT_EQ(Json::parse(sent_body(kOpenAiChatPath, 2))["model"], "another-model");
}

// A streamed step whose request is tried again tells the sink so before
// the answer's deltas, on the task of the step.
TEST_F(LlmPlannerTest, AStreamedStepTellsEachRetryFirst) {
  // The first attempt fails with 503 and the second succeeds, so one retry is needed.
  fake_.enqueue(kOpenAiChatPath, FakeAnswer::text(503, "busy"));
  fake_.enqueue(kOpenAiChatPath, korvend::testing::openai_text_stream({"hi"}, 1, 1));
  DeltaLog log;
  LlmPlanner planner(fake_client(fake_profile(openai_url(), "openai")));
  Result<PlannerStep> step =
      run(planner.plan_step_streaming(StepRequest("s", {chat_message(MessageRole::kUser, "go")}),
                                      {capability("alpha")}, log.sink()));
  ASSERT_TRUE(step.has_value()) << step.error().report();
  EXPECT_EQ(step->text, "hi");
  std::lock_guard lock(log.mu);
  // Stops here if the log is too short, before the first entry is read.
  ASSERT_GE(log.deltas.size(), 2u);
  // The numbers name the attempt about to start: the second of three. The notice gives the status
  // and its standard phrase, not the "busy" of the body.
  EXPECT_EQ(log.deltas[0],
            PlannerDelta(RetryNotice{
                "model answered status 503 Service Unavailable, trying again (2 of 3)"}));
  // One failed attempt gives exactly one notice, so a notice repeated later in the stream would be
  // caught.
  EXPECT_EQ(
      std::count_if(log.deltas.begin(), log.deltas.end(),
                    [](const PlannerDelta& d) { return std::holds_alternative<RetryNotice>(d); }),
      1);
  EXPECT_FALSE(log.off_task);
}

// Contrasts the operations for an empty list: the plan and the step answer on their own, while the
// streamed step does send a request.
TEST_F(LlmPlannerTest, NoCapabilities) {
  LlmPlanner planner(fake_client(fake_profile(anthropic_url())));
  Result<PlanOutcome> outcome = run(planner.plan_json(PlanRequest("s", "hi"), {}));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, PlanOutcome{});
  Result<PlannerStep> step = run(planner.plan_step(StepRequest("s", {}), {}));
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(step->text, "No capabilities available.");
  EXPECT_EQ(step->stop_reason, PlannerStopReason::kEndTurn);
  EXPECT_TRUE(step->tool_calls.empty());
  EXPECT_EQ(step->usage, std::nullopt);
  // Looks at all paths, so a request sent to the wrong address would be noticed too.
  EXPECT_TRUE(fake_.requests().empty());

  // The streamed step asks anyway, with no tools.
  fake_.enqueue(kAnthropicMessagesPath, korvend::testing::anthropic_text_stream({"ok"}, 1, 1));
  Result<PlannerStep> streamed = run(planner.plan_step_streaming(StepRequest("s", {}), {}, {}));
  ASSERT_TRUE(streamed.has_value()) << streamed.error().report();
  EXPECT_EQ(streamed->text, "ok");
  // The field is present as an empty array, not left out.
  EXPECT_EQ(Json::parse(sent_body(kAnthropicMessagesPath))["tools"], Json::array());
}

// Runs a table of failing answers through both styles. Each case fixes the exact error message,
// and some also the cause beneath it.
TEST_F(LlmPlannerTest, Failures) {
  // Kept as functions so that each case builds its own planner when its turn comes.
  auto anthropic = [&] { return LlmPlanner(fake_client(fake_profile(anthropic_url()))); };
  auto openai = [&] { return LlmPlanner(fake_client(fake_profile(openai_url(), "openai"))); };
  FakeAnswer cut;
  cut.chunks =
      std::vector<korvend::testing::StreamChunk>{{std::chrono::milliseconds(0), "data: {}\n"}};
  // The line before the cut is complete and valid, so the error has to come from the broken
  // transfer and not from parsing.
  cut.close_mid_stream = true;
  FakeAnswer bad_line;
  // The reverse of the cut: the transfer ends normally, but the line holds unfinished JSON.
  bad_line.chunks =
      std::vector<korvend::testing::StreamChunk>{{std::chrono::milliseconds(0), "data: {\"a\":\n"}};

  // The field for the cause has a default, so the cases that do not check it can leave it out.
  struct Case {
    const char* what;
    std::function<LlmPlanner()> planner;
    const char* path;
    FakeAnswer answer;
    bool streamed;
    std::string want;
    std::string cause = {};  // checked when not empty
  };
  std::vector<Case> cases;
  // The body is quoted in the message with the spaces and the line feed around it trimmed.
  cases.push_back({"status", anthropic, kAnthropicMessagesPath,
                   FakeAnswer::text(400, "  bad request body \n"), false,
                   "LLM planner returned non-success status 400 Bad Request: bad request body"});
  cases.push_back({"anthropic decode", anthropic, kAnthropicMessagesPath,
                   FakeAnswer::text(200, "oops"), false,
                   "failed to decode Anthropic-compatible planner response"});
  cases.push_back({"openai decode", openai, kOpenAiChatPath, FakeAnswer::text(200, "oops"), false,
                   "failed to decode OpenAI-compatible planner response"});
  // An empty list of choices is an error, unlike the empty Anthropic content above, which counts
  // as an answer without a plan.
  cases.push_back({"no choices", openai, kOpenAiChatPath,
                   FakeAnswer::json(200, Json::parse(R"({"choices":[]})")), false,
                   "OpenAI-compatible response missing choices[0].message"});
  // A provider's error object answered with 200 is no empty answer.
  const Json quota = {{"type", "error"},
                      {"error", {{"type", "rate_limit_error"}, {"message", "quota exceeded"}}}};
  // The message names what the answer lacks, and the provider's own text, "quota exceeded", is
  // kept as the cause. The OpenAI case below uses the same object.
  cases.push_back({"anthropic error object", anthropic, kAnthropicMessagesPath,
                   FakeAnswer::json(200, quota), false,
                   "Anthropic-compatible planner response missing content", "quota exceeded"});
  cases.push_back({"openai error object", openai, kOpenAiChatPath, FakeAnswer::json(200, quota),
                   false, "OpenAI-compatible response missing choices[0].message",
                   "quota exceeded"});
  // The same cut answer serves both styles, whose messages differ in their wording.
  cases.push_back({"anthropic cut", anthropic, kAnthropicMessagesPath, cut, true,
                   "failed to read Anthropic planner stream chunk"});
  cases.push_back({"openai cut", openai, kOpenAiChatPath, cut, true,
                   "failed to read LLM planner stream chunk"});
  cases.push_back(
      {"bad line", openai, kOpenAiChatPath, bad_line, true, "invalid LLM stream JSON data"});
  for (Case& c : cases) {
    // The answer is moved out of the table, which is why the loop takes its cases by non-const
    // reference.
    fake_.enqueue(c.path, std::move(c.answer));
    LlmPlanner planner = c.planner();
    StepRequest request("s", {chat_message(MessageRole::kUser, "x")});
    Result<PlannerStep> step =
        c.streamed ? run(planner.plan_step_streaming(request, {capability("t")}, {}))
                   : run(planner.plan_step(request, {capability("t")}));
    ASSERT_FALSE(step.has_value()) << c.what;
    EXPECT_EQ(step.error().message(), c.want) << c.what;
    // Messages that begin this way wrap a lower-level error, which must stay reachable as the
    // cause.
    if (c.want.starts_with("failed to")) {
      EXPECT_NE(step.error().cause(), nullptr) << c.what;
    }
    if (!c.cause.empty()) {
      // The joined text is the message, a colon and a space, then the cause.
      EXPECT_EQ(step.error().joined(), c.want + ": " + c.cause) << c.what;
    }
  }
}

// A streamed step whose answer is no event stream, or a stream without
// events or with a provider's error event, fails and says what came back;
// a whole answer of the style is read as the step, its pieces handed to the
// sink as they would have streamed (a Responses answer's completed output
// hands nothing on). Every style.
TEST_F(LlmPlannerTest, StreamedStepAnswersThatAreNoStream) {
  // Needed by the subscription style alone, but kept for the whole test so that the three styles
  // can share one loop.
  SubscriptionLogin login(fake_);

  struct Style {
    const char* name;
    llm::LlmConfig profile;
    const char* path;
    FakeAnswer whole;        // a whole answer of the style: text "Hi" and a call of alpha
    Json error_event;        // the style's error event
    std::string event_text;  // what it reports
  };
  // The three whole answers say the same thing in different shapes: the text "Hi", a call of alpha
  // with {"a":1} and the id "tu", and 3 + 4 = 7 tokens. One set of checks can therefore serve them
  // all; the Anthropic answer gives no total, so there the 7 is summed.
  const Style styles[] = {
      {"anthropic", fake_profile(anthropic_url()), kAnthropicMessagesPath,
       FakeAnswer::json(200, Json::parse(R"({"type":"message","content":[
           {"type":"thinking","thinking":"hm","signature":"sig"},
           {"type":"text","text":"Hi"},
           {"type":"tool_use","id":"tu","name":"alpha","input":{"a":1}}],
           "stop_reason":"tool_use","usage":{"input_tokens":3,"output_tokens":4}})")),
       Json::parse(
           R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
       "Overloaded"},
      {"openai", fake_profile(openai_url(), "openai"), kOpenAiChatPath,
       FakeAnswer::json(200, Json::parse(R"({"object":"chat.completion","choices":[{"index":0,
           "message":{"role":"assistant","content":"Hi","tool_calls":[{"id":"tu","type":"function",
           "function":{"name":"alpha","arguments":"{\"a\":1}"}}]},"finish_reason":"tool_calls"}],
           "usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})")),
       Json::parse(R"({"error":{"message":"upstream failed","type":"server_error"}})"),
       "upstream failed"},
      {"subscription", fake_profile("unused", "anthropic", "openai_subscription"),
       kSubscriptionPath,
       FakeAnswer::json(200, Json::parse(R"({"object":"response","status":"completed","output":[
           {"type":"function_call","call_id":"tu","name":"alpha","arguments":"{\"a\":1}"},
           {"type":"message","content":[{"type":"output_text","text":"Hi"}]}],
           "usage":{"input_tokens":3,"output_tokens":4,"total_tokens":7}})")),
       Json::parse(R"({"type":"response.failed","response":{"error":{"code":"server_error",
           "message":"The model failed"}}})"),
       "The model failed"},
  };
  struct Body {
    const char* name;
    FakeAnswer answer;
    std::string error;  // the step's error
  };
  for (const Style& style : styles) {
    SCOPED_TRACE(style.name);
    LlmPlanner planner(fake_client(style.profile));
    // Built anew for each style because the last entry holds that style's error event. The
    // expected texts show the rules: runs of white space shrink to one space, an error object is
    // reduced to its message, and unfinished JSON is quoted as it is. The ping ahead of the error
    // event does not hide the error.
    const Body bodies[] = {
        {"HTML page",
         FakeAnswer::text(200, "<!DOCTYPE html>\n<html>\n  <body>Bad gateway</body>\n</html>\n",
                          "text/html; charset=utf-8"),
         "model answer is not an event stream (content type text/html; charset=utf-8): "
         "<!DOCTYPE html> <html> <body>Bad gateway</body> </html>"},
        {"provider error object",
         FakeAnswer::json(200, {{"error", {{"message", "quota exceeded"}, {"code", 429}}}}),
         "model answer is not an event stream (content type application/json): quota exceeded"},
        {"truncated JSON", FakeAnswer::text(200, R"({"choices":[{"mess)", "application/json"),
         "model answer is not an event stream (content type application/json): "
         R"({"choices":[{"mess)"},
        {"no content type", FakeAnswer{},
         "model answer is not an event stream (no content type): empty body"},
        {"stream of only [DONE]", korvend::testing::sse_answer({}, true),
         "model answer stream held no events: data: [DONE]"},
        {"error event in the stream",
         korvend::testing::sse_answer({{"", {{"type", "ping"}}}, {"error", style.error_event}}),
         "model answer stream reported an error: " + style.event_text},
    };
    for (const Body& body : bodies) {
      SCOPED_TRACE(body.name);
      // The table is const, so each answer is copied into the queue.
      fake_.enqueue(style.path, body.answer);
      Result<PlannerStep> step = run(planner.plan_step_streaming(
          StepRequest("s", {chat_message(MessageRole::kUser, "x")}), {capability("alpha")}, {}));
      ASSERT_FALSE(step.has_value());
      // Compares the full chain of messages, so an extra layer of wrapping would fail as well.
      EXPECT_EQ(step.error().joined(), body.error);
    }

    // Sent through the planner that has just seen six failures, so a whole answer must be read
    // correctly after them.
    fake_.enqueue(style.path, style.whole);
    DeltaLog log;
    Result<PlannerStep> step =
        run(planner.plan_step_streaming(StepRequest("s", {chat_message(MessageRole::kUser, "x")}),
                                        {capability("alpha")}, log.sink()));
    ASSERT_TRUE(step.has_value()) << step.error().report();
    EXPECT_EQ(step->text, "Hi");
    ASSERT_EQ(step->tool_calls.size(), 1u);
    EXPECT_EQ(step->tool_calls[0], (ToolPlan{"alpha", std::nullopt, "tu", Json({{"a", 1}})}));
    EXPECT_EQ(step->stop_reason, PlannerStopReason::kToolUse);
    EXPECT_EQ(step->usage,
              (records::TokenUsage{.input_tokens = 3, .output_tokens = 4, .total_tokens = 7}));
    std::lock_guard lock(log.mu);
    bool text_delta = std::find(log.deltas.begin(), log.deltas.end(),
                                PlannerDelta(TextDelta{"Hi"})) != log.deltas.end();
    // Compares the paths as text; two plain character pointers would be compared by address. The
    // delta is expected for Anthropic and OpenAI and must be absent for the subscription.
    EXPECT_EQ(text_delta, style.path != std::string_view(kSubscriptionPath));
  }
}

}  // namespace
}  // namespace korvend::planner
