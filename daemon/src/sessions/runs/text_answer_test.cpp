// The streamed text answer against the scripted fake provider: the request
// each profile sends, and what a follower of the session sees for each kind
// of stream, good or broken.
#include "daemon/src/sessions/runs/text_answer.hpp"

#include <gtest/gtest.h>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"
#include "base/src/json_writer.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/events/event_frame_testing.hpp"
#include "daemon/src/state_testing.hpp"
#include "tests/support/fake_provider.hpp"

namespace korvend::daemon {
namespace {

using korvend::testing::FakeAnswer;
using korvend::testing::FakeProvider;
using korvend::testing::kAnthropicMessagesPath;
using korvend::testing::kOpenAiChatPath;
using korvend::testing::sse_answer;
using korvend::testing::SseEvent;
using korvend::testing::StreamChunk;
using Json = nlohmann::json;

// Everything but style, provider and base URL is fixed, so the cases differ in those three alone;
// the 300 comes back as "max_tokens" in the expected bodies.
llm::LlmConfig profile(std::string style, std::string provider, std::string base_url) {
  llm::LlmConfig config;
  config.provider = std::move(provider);
  config.api_style = std::move(style);
  config.base_url = std::move(base_url);
  config.model = "m";
  config.max_tokens = 300;
  config.api_key = "sk-test";
  config.request_timeout_seconds = 10;
  return config;
}

TEST(TextAnswerRequestTest, BodiesAndUrlsPerProfile) {
  // The prompt is spelled out here and not taken from the constant, so a change to its wording
  // fails the test. Key order does not matter: the comparison is of JSON values, not of text.
  const Json messages = Json::parse(
      R"([{"content":"Answer the user's message directly. Use connector/tool results only when )"
      R"(they were already provided in the conversation stream. Do not invent tool execution, )"
      R"(trading actions, local files, or connector state.","role":"system"},)"
      R"({"content":"hi","role":"user"}])");
  EXPECT_EQ(std::string(kTextAnswerSystemPrompt).size(), 207u);

  // The style matches in any case, and the slash that ends the base URL is not doubled.
  TextAnswerRequest openai = text_answer_request(profile("OpenAI", "openai", "http://h/v1/"), "hi");
  EXPECT_EQ(openai.url, "http://h/v1/chat/completions");
  EXPECT_EQ(openai.body, Json({{"max_tokens", 300},
                               {"messages", messages},
                               {"model", "m"},
                               {"stream", true},
                               {"stream_options", {{"include_usage", true}}}}));

  // The style is "openai" again, so it is the provider, matched in any case, that drops
  // "max_tokens" and "stream_options" and keeps the URL as it is.
  TextAnswerRequest subscription = text_answer_request(
      profile("openai", "OpenAI_Subscription", "http://h/codex/responses"), "hi");
  EXPECT_EQ(subscription.url, "http://h/codex/responses");
  EXPECT_EQ(subscription.body, Json({{"messages", messages}, {"model", "m"}, {"stream", true}}));

  // The version segment must appear once, whether or not the base URL brings it.
  for (const auto& [base, url] : {std::pair{"http://h", "http://h/v1/messages"},
                                  std::pair{"http://h/v1", "http://h/v1/messages"}}) {
    TextAnswerRequest anthropic = text_answer_request(profile("anthropic", "x", base), "hi");
    EXPECT_EQ(anthropic.url, url);
    // The system prompt moves to a field of its own, so the list holds only messages[1], the
    // user's.
    EXPECT_EQ(anthropic.body, Json({{"max_tokens", 300},
                                    {"messages", {messages[1]}},
                                    {"model", "m"},
                                    {"stream", true},
                                    {"system", kTextAnswerSystemPrompt}}));
  }
}

Json chat_chunk(Json delta) { return {{"choices", {{{"index", 0}, {"delta", std::move(delta)}}}}}; }
// The blank line at the end closes the event; a test that wants an unfinished one cuts it off.
std::string data(const Json& event) { return "data: " + korvend::json::compact(event) + "\n\n"; }

// Takes the body in ready-made pieces, so a test can put bad JSON, a missing line break or a cut
// inside a line exactly where it wants.
FakeAnswer raw_stream(std::vector<std::string> chunks) {
  FakeAnswer answer;
  answer.headers = {{"content-type", "text/event-stream"}};
  std::vector<StreamChunk> out;
  for (std::string& chunk : chunks) out.push_back({std::chrono::milliseconds(0), std::move(chunk)});
  answer.chunks = std::move(out);
  return answer;
}

class TextAnswerTest : public ::testing::Test {
 protected:
  // A state whose "regular" profile talks to the fake provider.
  void start(std::string style) {
    // The OpenAI URL is the base plus "/chat/completions", so the base must bring "/v1"; for the
    // Anthropic style the request adds it.
    std::string base = fake_.base_url() + (style == "openai" ? "/v1" : "");
    state_ = build_app_state(tmp_ / "plugins", nullptr, data_paths(tmp_.path()),
                             profile(style, style, base), {});
    state_.store.set_path(tmp_.path() / store::kDatabaseFileName);
    testing::add_session_row(state_, "s1");
  }

  // Answers the request and returns what the session's follower saw (the
  // `v` and `session_id` left out, `seq` kept) and the outcome.
  std::pair<std::vector<std::string>, std::string> answer(
      std::optional<records::ChatContext> context = std::nullopt) {
    // Subscribed before the answer starts, so that the receiver gets the events published while it
    // runs; they are read only after it has ended.
    EventFrameBroadcast::Receiver rx = subscribe_session_events(state_, "s1");
    Status outcome = async_test::run_with_deadline(
        runtime_,
        stream_text_answer(state_, "s1", planner::PlanRequest("s1", "hello", std::move(context))));
    std::vector<std::string> seen;
    while (auto item = rx.try_recv()) {
      // Items that hold another alternative of the variant are skipped and carry no event to
      // compare.
      if (auto* value = std::get_if<0>(&*item)) {
        Json event = testing::frame_event(**value);
        event.erase("v");
        event.erase("session_id");
        // The keys of a JSON object come out sorted, which lets the tests compare whole events as
        // strings.
        seen.push_back(korvend::json::compact(event));
      }
    }
    return {seen, outcome ? "ok" : outcome.error().message()};
  }

  // Members are destroyed in reverse order: the state goes first, while the runtime, the fake
  // provider and the directory with its database still exist.
  korvend::testing::TempDir tmp_;
  FakeProvider fake_;
  Runtime runtime_;
  AppState state_;
};

TEST_F(TextAnswerTest, OpenAiStyleDeltasTextAndUsage) {
  start("openai");
  // The first chunk carries reasoning and text together and must give two events, reasoning first.
  // The last has no choices, only usage, and gives no delta.
  fake_.enqueue(
      kOpenAiChatPath,
      sse_answer(
          {SseEvent{"", chat_chunk({{"reasoning_content", "é"}, {"content", "x"}})},
           SseEvent{"", chat_chunk({{"content", "y"}})},
           SseEvent{"",
                    {{"choices", Json::array()},
                     {"usage",
                      {{"prompt_tokens", 9}, {"completion_tokens", 2}, {"total_tokens", 11}}}}}},
          true));
  auto [seen, outcome] = answer();
  EXPECT_EQ(outcome, "ok");
  // Only the closing `text` and `trace` carry a `seq`; the deltas have none. `reasoning_chars`
  // counts UTF-8 bytes: the single "é" makes 2.
  EXPECT_EQ(
      seen,
      (std::vector<std::string>{
          R"({"content":"é","provenance":{"delta_kind":"reasoning","source":"llm_text_stream"},"type":"reasoning_delta"})",
          R"({"content":"x","provenance":{"delta_kind":"text","source":"llm_text_stream"},"type":"text_delta"})",
          R"({"content":"y","provenance":{"delta_kind":"text","source":"llm_text_stream"},"type":"text_delta"})",
          R"({"content":"xy","provenance":{"reasoning_chars":2,"source":"llm_text_stream"},"seq":1,"type":"text"})",
          R"({"content":"chat text usage: input_tokens=9, output_tokens=2, total_tokens=11","data":{"llm_usage":{"input_tokens":9,"output_tokens":2,"total_tokens":11}},"seq":2,"type":"trace"})"}));

  // The request: the user prompt with the runtime context.
  records::ChatContext context;
  context.user_profile_summary = "Runtime consistency: 50%";
  fake_.enqueue(kOpenAiChatPath, korvend::testing::openai_text_stream({"ok"}, 1, 1));
  EXPECT_EQ(answer(context).second, "ok");
  // The first answer's request is recorded too, so the last one is taken; index 1 is the user
  // message, after the system prompt.
  Json body = fake_.requests_to(kOpenAiChatPath).back().json();
  EXPECT_EQ(body["messages"][1]["content"],
            "User message:\nhello\n\nRuntime context JSON:\n"
            R"({"user_profile_summary":"Runtime consistency: 50%"})");
}

// An Anthropic stream: usage from message_start and message_delta, thinking
// before text, and a last event line that ends without a line break.
TEST_F(TextAnswerTest, AnthropicStyleStream) {
  start("anthropic");
  auto block = [](Json delta) {
    return Json{{"type", "content_block_delta"}, {"index", 0}, {"delta", std::move(delta)}};
  };
  // Cutting the two line breaks leaves the stream ending inside a line. Its 7 output tokens must
  // still reach the trace, so the reader has to handle what is left when the body ends.
  std::string last = data({{"type", "message_delta"}, {"usage", {{"output_tokens", 7}}}});
  last.resize(last.size() - 2);
  // Only the first event has an "event:" line; the others are told apart by the "type" in their
  // data.
  fake_.enqueue(kAnthropicMessagesPath,
                raw_stream({"event: message_start\n" +
                                data({{"type", "message_start"},
                                      {"message", {{"usage", {{"input_tokens", 5}}}}}}),
                            data(block({{"type", "thinking_delta"}, {"thinking", "ééé"}})),
                            data(block({{"type", "text_delta"}, {"text", "Hi"}})), last}));
  auto [seen, outcome] = answer();
  EXPECT_EQ(outcome, "ok");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(Json::parse(seen[0])["type"], "reasoning_delta");
  // Three "é" of two bytes each give 6.
  EXPECT_EQ(
      seen[2],
      R"({"content":"Hi","provenance":{"reasoning_chars":6,"source":"llm_text_stream"},"seq":1,"type":"text"})");
  // The stream names no total: 12 is the sum of 5 from the first event and 7 from the last.
  EXPECT_EQ(Json::parse(seen[3])["content"],
            "chat text usage: input_tokens=5, output_tokens=7, total_tokens=12");
  EXPECT_EQ(fake_.requests_to(kAnthropicMessagesPath).back().json()["system"],
            kTextAnswerSystemPrompt);
}

// What each stream leaves published, and the outcome.
TEST_F(TextAnswerTest, StreamShapesAndFailures) {
  start("openai");
  const std::string delta_x = data(chat_chunk({{"content", "x"}}));
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::vector<std::string> types;  // of the events seen
    std::string outcome;
  };
  // The connection closes after one complete event, so its delta is already out when the read
  // fails.
  FakeAnswer broken = raw_stream({delta_x});
  broken.close_mid_stream = true;
  // A failure after a delta leaves that delta but no closing `text`. In "invalid data line" all
  // three events come in one chunk, yet the second good one is not published, as reading stops at
  // the bad line. "blank text" publishes its delta and then no `text`. In "not UTF-8" the line is
  // split over two chunks and still gives one delta.
  Case cases[] = {
      {"blank text", raw_stream({data(chat_chunk({{"content", " \n"}}))}), {"text_delta"}, "ok"},
      {"completed output only",
       raw_stream({data({{"type", "response.completed"},
                         {"response",
                          {{"output", {{{"content", {{{"text", "whole"}}}}}}},
                           {"usage", {{"input_tokens", 3}}}}}})}),
       {"text", "trace"},
       "ok"},
      {"invalid data line",
       raw_stream({delta_x + "data: {nope\n\n" + delta_x}),
       {"text_delta"},
       "invalid LLM stream JSON data"},
      {"broken body", broken, {"text_delta"}, "failed to read LLM text stream chunk"},
      {"server error",
       FakeAnswer::text(500, "boom"),
       {},
       "LLM text stream request returned "
       "non-success status"},
      {"not UTF-8",
       raw_stream({"data: {\"choices\":[{\"delta\":{\"content\":\"a\xff", "b\"}}]}\n"}),
       {"text_delta", "text"},
       "ok"},
      // A stream without events, a body that is no stream and a provider's
      // error event are failed answers that say what came back; a whole
      // answer is read as one.
      {"nothing",
       raw_stream({"data: [DONE]\n\n"}),
       {},
       "model answer stream held no events: data: [DONE]"},
      {"HTML page",
       FakeAnswer::text(200, "<html><body>Bad gateway</body></html>", "text/html"),
       {},
       "model answer is not an event stream (content type text/html): "
       "<html><body>Bad gateway</body></html>"},
      {"error object",
       FakeAnswer::json(200, {{"error", {{"message", "quota exceeded"}}}}),
       {},
       "model answer is not an event stream (content type application/json): quota exceeded"},
      {"error event",
       raw_stream({delta_x, data({{"error", {{"message", "overloaded"}}}})}),
       {"text_delta"},
       "model answer stream reported an error: overloaded"},
      {"whole answer",
       korvend::testing::openai_text_answer("whole", 2, 1),
       {"text_delta", "text", "trace"},
       "ok"},
  };
  // The cases share one session, but each call of answer subscribes anew and sees its own events
  // only. The loop variable is not const because the scripted answer is moved out.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.enqueue(kOpenAiChatPath, std::move(c.answer));
    auto [seen, outcome] = answer();
    EXPECT_EQ(outcome, c.outcome);
    std::vector<std::string> types;
    for (const std::string& event : seen) types.push_back(Json::parse(event)["type"]);
    EXPECT_EQ(types, c.types);
    // The first event is the `text` itself in one case and the single delta in the other; both
    // hold the whole answer.
    if (c.name == "completed output only" || c.name == "whole answer") {
      EXPECT_EQ(Json::parse(seen[0])["content"], "whole");
    }
    if (c.name == "not UTF-8") {
      // The stray byte becomes U+FFFD, three bytes in UTF-8. The literal is split before "b"
      // because a hex escape would otherwise take that letter as one more digit.
      EXPECT_EQ(Json::parse(seen[1])["content"],
                "a\xEF\xBF\xBD"
                "b");
    }
  }
}

TEST_F(TextAnswerTest, WithoutARegularProfile) {
  // Replaces the state without calling start, so no profile points at the fake provider; the new
  // state needs its own session row.
  state_ = testing::make_test_state(tmp_.path());
  testing::add_session_row(state_, "s1");
  EXPECT_EQ(answer().second, "LLM text response config missing");
}

}  // namespace
}  // namespace korvend::daemon
