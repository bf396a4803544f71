// Plain completions in the three wire shapes against the scripted fake
// provider: the exact requests, how answers are read, and every failure text.
#include "core/src/llm/completion.hpp"

#include <gtest/gtest.h>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"
#include "core/src/llm/auth_headers.hpp"
#include "tests/support/fake_provider.hpp"

namespace korvend::llm {
namespace {

using korvend::async_test::run_with_deadline;
using korvend::testing::FakeAnswer;
using korvend::testing::FakeProvider;
using korvend::testing::kAnthropicMessagesPath;
using korvend::testing::kOpenAiChatPath;
using korvend::testing::kSubscriptionPath;
using korvend::testing::StreamChunk;
using Json = nlohmann::json;
using records::TokenUsage;
using std::chrono::milliseconds;

enum class Shape { kAnthropic, kOpenAi, kSubscription };

// GoogleTest builds a new fixture for each test, so queued answers and recorded requests do not
// carry over from one test to the next.
class CompletionTest : public ::testing::Test {
 protected:
  // A client of the given shape for the fake provider.
  LlmClient client(Shape shape, double timeout_seconds = 5) {
    LlmConfig config;
    config.model = "m";
    config.api_key = "sk-test";
    config.max_tokens = 512;
    config.request_timeout_seconds = timeout_seconds;
    switch (shape) {
      case Shape::kAnthropic:
        config.provider = "anthropic";
        // The trailing slash is deliberate input: the request test expects the target to be
        // exactly the messages path, so joining must not double the slash.
        config.base_url = fake_.base_url() + "/";
        break;
      case Shape::kOpenAi:
        config.provider = "openai";
        // Capital letters and the trailing blank exercise the trimmed, case-blind style match; the
        // value must still select the chat-completions shape.
        config.api_style = "OpenAI ";
        config.base_url = fake_.base_url() + "/v1";
        break;
      case Shape::kSubscription: {
        // What the subscription login makes of a profile; built by hand so
        // the test needs no login file.
        config.provider = "openai_subscription";
        config.api_style = "openai";
        config.base_url = fake_.base_url() + kSubscriptionPath;
        net::HttpClient::Options options;
        // Keeps fractions of a second: 0.2 becomes 200,000,000 ns, where a cast to whole seconds
        // would give 0.
        options.total_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(timeout_seconds));
        // This branch bypasses new_llm_client, so the auth headers have to be put on the HTTP
        // client here; the request test checks them for this shape as well.
        options.default_headers = *build_auth_headers(config);
        return LlmClient{config, *net::HttpClient::create(std::move(options))};
      }
    }
    LlmResult<LlmClient> built = new_llm_client(config, nullptr);
    EXPECT_TRUE(built.has_value()) << built.error().display();
    return *built;
  }

  // Blocks until the coroutine finishes or the test deadline strikes, so consecutive calls reach
  // the provider one after another. The client is copied into the coroutine, which lets a test
  // reuse one client for several calls.
  Result<TextCompletion> complete(const LlmClient& c, std::string system = "s",
                                  std::string user = "u") {
    return run_with_deadline(runtime_, complete_text(c, std::move(system), std::move(user)));
  }
  Result<TextCompletion> complete(Shape shape) { return complete(client(shape)); }

  Runtime runtime_{Runtime::Options{.workers = 2}};
  FakeProvider fake_;
};

TEST_F(CompletionTest, RequestsOfTheThreeShapes) {
  // Answers are queued by path, so each shape finds its own answer whatever order the calls are
  // made in.
  fake_.enqueue(kAnthropicMessagesPath, testing::anthropic_text_answer("a", 1, 1));
  fake_.enqueue(kOpenAiChatPath, testing::openai_text_answer("b", 1, 1));
  fake_.enqueue(kSubscriptionPath, testing::subscription_text_stream({"c"}, 1, 1));
  // Prompts go out unchanged, blanks and all.
  for (Shape shape : {Shape::kAnthropic, Shape::kOpenAi, Shape::kSubscription}) {
    Result<TextCompletion> r = complete(client(shape), " s\n", "u ");
    ASSERT_TRUE(r.has_value()) << r.error().report();
  }
  // The calls above ran one at a time, so the requests are in the order of the loop: Anthropic,
  // OpenAI, subscription. The indexes below and the shapes array rely on that.
  std::vector<testing::ReceivedRequest> got = fake_.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].target, kAnthropicMessagesPath);
  // Compared as exact text, so key order and spacing count too. The system prompt travels outside
  // the messages here, as a text block with a cache marker, while the other two shapes send it as
  // the first message.
  EXPECT_EQ(got[0].body,
            R"({"max_tokens":512,"messages":[{"content":"u ","role":"user"}],"model":"m",)"
            R"("system":[{"cache_control":{"type":"ephemeral"},"text":" s\n","type":"text"}]})");
  EXPECT_EQ(got[1].target, kOpenAiChatPath);
  EXPECT_EQ(got[1].body, R"({"max_tokens":512,"messages":[{"content":" s\n","role":"system"},)"
                         R"({"content":"u ","role":"user"}],"model":"m"})");
  EXPECT_EQ(got[2].target, kSubscriptionPath);
  // The configured limit of 512 tokens is absent from this body, and stream is set; both differ
  // from the chat-completions request above.
  EXPECT_EQ(got[2].body, R"({"messages":[{"content":" s\n","role":"system"},)"
                         R"({"content":"u ","role":"user"}],"model":"m","stream":true})");
  // The size the run counts for each is the count of the body sent.
  std::shared_ptr<const core::TokenCounter> counter = core::make_token_counter("cl100k_base");
  const Shape shapes[] = {Shape::kAnthropic, Shape::kOpenAi, Shape::kSubscription};
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Only the config of each new client is used; nothing is sent. The prompts must be the ones
    // sent above, blanks included, or the counts would be of different bodies.
    EXPECT_EQ(text_request_tokens(client(shapes[i]).config, " s\n", "u ", *counter),
              counter->count_tokens(got[i].body));
  }
  // The headers are the same for all three shapes, so the version header goes out on the
  // OpenAI-style requests too.
  for (const auto& request : got) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("anthropic-version"), "2024-10-22");
    EXPECT_EQ(request.header("authorization"), "Bearer sk-test");
    EXPECT_EQ(request.header("user-agent"), std::nullopt);
  }
}

TEST_F(CompletionTest, OpenAiAnswers) {
  // Wraps a message as choices[0].message. In the nested braces, the outer pair is the array's
  // element list, the next one an object and the innermost a key with its value. Passing nullptr
  // gives a message that is JSON null.
  auto answer = [](Json message) {
    return FakeAnswer::json(200, {{"choices", Json::array({{{"message", std::move(message)}}})}});
  };
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::optional<std::string> text;  // none: the missing-content error
  };
  // Only a string that still holds something after trimming counts as content. Null, an array of
  // parts and a string of blanks all end in the same error as a missing field, and so do bodies
  // whose outer structure is wrong.
  const Case cases[] = {
      {"word between blanks", answer({{"content", " \tword \n"}}), "word"},
      {"null content", answer({{"content", nullptr}}), std::nullopt},
      {"content parts", answer({{"content", Json::array({{{"text", "x"}}})}}), std::nullopt},
      {"blank content", answer({{"content", " \n "}}), std::nullopt},
      {"no message", answer(nullptr), std::nullopt},
      {"empty choices", FakeAnswer::json(200, {{"choices", Json::array()}}), std::nullopt},
      {"no choices", FakeAnswer::json(200, {{"id", "x"}}), std::nullopt},
      {"not an object", FakeAnswer::json(200, Json::array({1})), std::nullopt},
  };
  for (const Case& c : cases) {
    // One answer is queued for each call, so a case is paired with its own answer.
    fake_.enqueue(kOpenAiChatPath, c.answer);
    Result<TextCompletion> r = complete(Shape::kOpenAi);
    if (c.text) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().report();
      EXPECT_EQ(r->text, *c.text) << c.name;
      // These answers carry no usage object; that must come back as no usage at all, not as zero
      // counts.
      EXPECT_EQ(r->usage, std::nullopt) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().report(), "OpenAI-compatible response missing choices[0].message.content")
          << c.name;
    }
  }

  // A provider's error object answered with 200 says what it reported.
  fake_.enqueue(kOpenAiChatPath,
                FakeAnswer::json(200, {{"error", {{"message", "quota exceeded"}}}}));
  Result<TextCompletion> refused = complete(Shape::kOpenAi);
  ASSERT_FALSE(refused.has_value());
  // The provider's own message is appended to the missing-content error, so the reader sees both
  // what was lacking and why.
  EXPECT_EQ(refused.error().joined(),
            "OpenAI-compatible response missing choices[0].message.content: quota exceeded");

  Json with_usage = {{"choices", Json::array({{{"message", {{"content", "hi"}}}}})},
                     {"usage",
                      {{"prompt_tokens", 12},
                       {"completion_tokens", 5},
                       {"total_tokens", 17},
                       {"prompt_tokens_details", {{"cached_tokens", 4}}}}}};
  fake_.enqueue(kOpenAiChatPath, FakeAnswer::json(200, with_usage));
  Result<TextCompletion> r = complete(Shape::kOpenAi);
  ASSERT_TRUE(r.has_value()) << r.error().report();
  // The 4 cached tokens are reported beside the 12 input tokens and are not subtracted from them;
  // the total stays 12 + 5 = 17.
  EXPECT_EQ(r->usage, (TokenUsage{.input_tokens = 12,
                                  .output_tokens = 5,
                                  .total_tokens = 17,
                                  .cache_read_input_tokens = 4}));
}

TEST_F(CompletionTest, AnthropicAnswers) {
  // Takes the content value as it is, so a case can also pass something that is not an array.
  auto answer = [](Json content) {
    return FakeAnswer::json(200, {{"content", std::move(content)}});
  };
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::optional<std::string> text;
  };
  // Text blocks are joined with nothing between them and only the result is trimmed: " one" and
  // "two\n" give " onetwo\n", then "onetwo". Blocks of another type, or whose text is not a
  // string, are passed over and do not fail the answer as long as some text remains.
  const Case cases[] = {
      {"thinking then two texts",
       answer(Json::array({{{"type", "thinking"}, {"thinking", "hmm"}},
                           {{"type", "text"}, {"text", " one"}},
                           {{"type", "text"}, {"text", "two\n"}}})),
       "onetwo"},
      {"text block without a string",
       answer(Json::array({{{"type", "text"}, {"text", 5}}, {{"type", "text"}, {"text", "ok"}}})),
       "ok"},
      {"only tool use",
       answer(Json::array(
           {{{"type", "tool_use"}, {"id", "t"}, {"name", "n"}, {"input", Json::object()}}})),
       std::nullopt},
      {"blank text", answer(Json::array({{{"type", "text"}, {"text", "  "}}})), std::nullopt},
      {"content not an array", answer("text"), std::nullopt},
      {"no content", FakeAnswer::json(200, {{"id", "x"}}), std::nullopt},
  };
  for (const Case& c : cases) {
    fake_.enqueue(kAnthropicMessagesPath, c.answer);
    Result<TextCompletion> r = complete(Shape::kAnthropic);
    if (c.text) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().report();
      EXPECT_EQ(r->text, *c.text) << c.name;
      EXPECT_EQ(r->usage, std::nullopt) << c.name;
    } else {
      // A tool call alone, blank text and malformed content all lead to this one error, so callers
      // cannot tell them apart by its text.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().report(), "Anthropic-compatible response missing text content") << c.name;
    }
  }

  fake_.enqueue(kAnthropicMessagesPath,
                FakeAnswer::json(
                    200, {{"type", "error"},
                          {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}}));
  Result<TextCompletion> refused = complete(Shape::kAnthropic);
  ASSERT_FALSE(refused.has_value());
  // An error object under status 200 is still a failure, and its message is carried along after
  // the general text.
  EXPECT_EQ(refused.error().joined(),
            "Anthropic-compatible response missing text content: Overloaded");

  fake_.enqueue(kAnthropicMessagesPath, testing::anthropic_text_answer("hi", 7, 3));
  Result<TextCompletion> r = complete(Shape::kAnthropic);
  ASSERT_TRUE(r.has_value()) << r.error().report();
  // The expected total is the sum of the two counts, 7 + 3 = 10.
  EXPECT_EQ(r->usage, (TokenUsage{.input_tokens = 7, .output_tokens = 3, .total_tokens = 10}));
}

// A whole answer that is not JSON says so on one line, with its content
// type and its start; one that broke off is a decode failure with its cause.
TEST_F(CompletionTest, AnswersThatAreNotJson) {
  // Path and shape go together: the path must be the one that the shape's client calls, or the
  // queued answer is never picked up.
  struct Case {
    Shape shape;
    const char* path;
    FakeAnswer answer;
    std::string report;
  };
  // Declares JSON and then closes after the opening of an array, so the failure lies in the
  // transfer and not in the content type.
  FakeAnswer cut_off;
  cut_off.headers = {{"content-type", "application/json"}};
  cut_off.chunks = std::vector<StreamChunk>{{milliseconds(0), R"({"choices":[)"}};
  cut_off.close_mid_stream = true;
  // The quoted start of the body is made fit for one line: the line breaks and indents of the
  // first page shrink to single blanks, and the invalid byte FF is shown as the replacement
  // character EF BF BD. An empty body is named as such, since there would be nothing to quote.
  const Case cases[] = {
      {Shape::kOpenAi, kOpenAiChatPath,
       FakeAnswer::text(200, "<html>\n  <body>oops</body>\n</html>", "text/html"),
       "model answer is not JSON (content type text/html): <html> <body>oops</body> </html>"},
      {Shape::kAnthropic, kAnthropicMessagesPath,
       FakeAnswer::text(200, "<!doctype html><p>gateway</p>", "text/html; charset=utf-8"),
       "model answer is not JSON (content type text/html; charset=utf-8): <!doctype "
       "html><p>gateway</p>"},
      {Shape::kAnthropic, kAnthropicMessagesPath, FakeAnswer::text(200, ""),
       "model answer is not JSON (content type text/plain; charset=utf-8): empty body"},
      {Shape::kAnthropic, kAnthropicMessagesPath, FakeAnswer::text(200, "{\"content\":\"\xFF\"}"),
       "model answer is not JSON (content type text/plain; charset=utf-8): "
       "{\"content\":\"\xEF\xBF\xBD\"}"},
  };
  for (const Case& c : cases) {
    // Taken before the call so that the check below can show that exactly one request went out: an
    // answer that is complete but unreadable is not retried.
    size_t before = fake_.requests().size();
    fake_.enqueue(c.path, c.answer);
    Result<TextCompletion> r = complete(c.shape);
    ASSERT_FALSE(r.has_value()) << c.report;
    EXPECT_EQ(r.error().report(), c.report);
    EXPECT_EQ(fake_.requests().size(), before + 1) << c.report;
  }
  // A body that breaks off after a 200 is read as a failed decode, not retried.
  fake_.enqueue(kOpenAiChatPath, cut_off);
  Result<TextCompletion> r = complete(Shape::kOpenAi);
  ASSERT_FALSE(r.has_value());
  // Only the top message is compared; the cause is merely required to exist, which keeps the test
  // free of the transport's own wording.
  EXPECT_EQ(r.error().message(), "failed to decode OpenAI-compatible text response");
  EXPECT_NE(r.error().cause(), nullptr);
}

TEST_F(CompletionTest, TransportErrorsPassThrough) {
  // A single answer is queued for the refusal, and the error expected below quotes its status,
  // reason phrase and body.
  fake_.enqueue(kOpenAiChatPath, FakeAnswer::text(401, "bad key"));
  Result<TextCompletion> r = complete(Shape::kOpenAi);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().report(), "LLM text returned non-success status 401 Unauthorized: bad key");

  // complete_text_only hands the same error on.
  fake_.enqueue(kAnthropicMessagesPath, FakeAnswer::text(400, "nope"));
  Result<std::string> only =
      run_with_deadline(runtime_, complete_text_only(client(Shape::kAnthropic), "s", "u"));
  ASSERT_FALSE(only.has_value());
  // The text is the transport's own with nothing added, even though the error has passed through
  // one more coroutine.
  EXPECT_EQ(only.error().report(), "LLM text returned non-success status 400 Bad Request: nope");
}

TEST_F(CompletionTest, ProviderThatNeverAnswersFailsWithinItsLimit) {
  // Set as the path's default instead of queued once, because each of the three tries needs an
  // answer that comes too late: 60 s against a limit of 0.2 s.
  fake_.set_default(kOpenAiChatPath, FakeAnswer::text(200, "late").after(milliseconds(60000)));
  Result<TextCompletion> r = complete(client(Shape::kOpenAi, 0.2));
  ASSERT_FALSE(r.has_value());
  // The outer message only says that the request failed; that it was a timeout has to be read from
  // the cause.
  EXPECT_EQ(r.error().message(), "LLM text request failed");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_NE(r.error().cause()->message().find("timed out"), std::string::npos);
  // The client gives up on its third try after 0.2 s, which on a loaded
  // machine (or under the sanitizers) may come before the fake has read it.
  EXPECT_TRUE(fake_.wait_for_requests(3, milliseconds(10000)));
  // The wait above ends once three requests are there; this equality also rules out a fourth one
  // recorded by then.
  EXPECT_EQ(fake_.requests().size(), 3u);
}

// A Responses stream framed with CRLF, a comment, event lines and the
// closing marker, cut into chunks that split lines and a character.
TEST_F(CompletionTest, SubscriptionStreamAssemblesItsText) {
  FakeAnswer answer;
  answer.headers = {{"content-type", "text/event-stream"}};
  // The second chunk ends in byte C3 and the third starts with A9, the two halves of one UTF-8
  // character, so bytes must be gathered into lines before they are read as text. The chunks also
  // cover both names of the delta event, and "data:" with and without a blank after it. The text
  // in the completed event must not be added, as deltas have already delivered the answer.
  answer.chunks = std::vector<StreamChunk>{
      {milliseconds(0),
       ": hello\r\n\r\nevent: response.created\r\ndata: {\"type\":\"response.created\"}\r\n\r\n"},
      {milliseconds(0),
       "event: response.output_text.delta\r\ndata: "
       "{\"type\":\"response.output_text.delta\",\"delta\":\"Caf\xC3"},
      {milliseconds(5),
       "\xA9 \"}\r\n\r\ndata:{\"type\":\"output_text.delta\",\"delta\":\"ok\"}\r\n\r\n"},
      {milliseconds(0),
       "data: {\"type\":\"response.completed\",\"response\":{\"output\":[{\"content\":"
       "[{\"text\":\"ignored\"}]}],\"usage\":{\"input_tokens\":9,\"output_tokens\":2}}}\r\n\r\n"},
      {milliseconds(0), "data: [DONE]\r\n\r\n"},
  };
  fake_.enqueue(kSubscriptionPath, answer);
  Result<TextCompletion> r = complete(Shape::kSubscription);
  ASSERT_TRUE(r.has_value()) << r.error().report();
  // Streamed text is returned as it came, not trimmed.
  EXPECT_EQ(r->text, "Caf\xC3\xA9 ok");
  // The completed event gives only 9 and 2; the total of 11 is worked out from them.
  EXPECT_EQ(r->usage, (TokenUsage{.input_tokens = 9, .output_tokens = 2, .total_tokens = 11}));
}

TEST_F(CompletionTest, SubscriptionStreamWithoutDeltas) {
  // Carries the text only inside the finished response, so the reader has to fall back on output,
  // content and text when no delta came.
  Json completed = {
      {"type", "response.completed"},
      {"response",
       {{"output", Json::array({{{"type", "message"},
                                 {"content", Json::array({{{"type", "output_text"},
                                                           {"text", "whole answer "}}})}}})}}}};
  fake_.enqueue(kSubscriptionPath, testing::sse_answer({{"response.completed", completed}}, true));
  Result<TextCompletion> r = complete(Shape::kSubscription);
  ASSERT_TRUE(r.has_value()) << r.error().report();
  // The trailing blank stays, as with streamed deltas: this shape does not trim.
  EXPECT_EQ(r->text, "whole answer ");
  EXPECT_EQ(r->usage, std::nullopt);

  // The same answer whole, not streamed, is read the same.
  fake_.enqueue(kSubscriptionPath, FakeAnswer::json(200, completed["response"]));
  // The content type is JSON here and the body is the bare response object without its event
  // wrapper, so this shape must also accept an answer that was not streamed.
  r = complete(Shape::kSubscription);
  ASSERT_TRUE(r.has_value()) << r.error().report();
  EXPECT_EQ(r->text, "whole answer ");

  // A stream without any text is an empty answer, not an error.
  fake_.enqueue(kSubscriptionPath,
                testing::sse_answer({{"", {{"type", "response.created"}}}}, true));
  // One event without text is enough to count as a stream that was read. A stream with only the
  // closing marker is an error instead, as the failures test shows.
  r = complete(Shape::kSubscription);
  ASSERT_TRUE(r.has_value()) << r.error().report();
  EXPECT_EQ(r->text, "");
}

TEST_F(CompletionTest, SubscriptionStreamFailures) {
  // Builds an event stream whose chunks have no delay between them. With close_mid_stream the
  // connection drops after the last chunk instead of ending properly. The chunks are taken by
  // value so that their strings can be moved into the answer.
  auto stream_of = [](std::vector<std::string> chunks, bool close_mid_stream) {
    FakeAnswer answer;
    answer.headers = {{"content-type", "text/event-stream"}};
    std::vector<StreamChunk> parts;
    for (std::string& c : chunks) parts.push_back({milliseconds(0), std::move(c)});
    answer.chunks = std::move(parts);
    answer.close_mid_stream = close_mid_stream;
    return answer;
  };
  // The blank line at the end completes the event. These streams use bare LF, where the assembly
  // test uses CRLF, so both line endings are covered.
  const std::string delta = "data: {\"type\":\"output_text.delta\",\"delta\":\"a\"}\n\n";
  FakeAnswer too_slow = stream_of({delta}, false);
  // The first delta arrives at once and the second only after 60 s, so the time limit strikes in
  // the middle of the body, after a good status and some text.
  too_slow.chunks->push_back({milliseconds(60000), delta});
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::string message;
  };
  // Three stages of failure are told apart by message: a refusing status, a data line that is not
  // JSON, and a transfer that ends early. In the last three cases a valid delta comes first, and
  // the text received so far must not be returned as an answer.
  const Case cases[] = {
      {"refused", FakeAnswer::text(401, "bad token"),
       "LLM text stream request returned non-success status"},
      {"overloaded, not retried", FakeAnswer::text(503, "busy"),
       "LLM text stream request returned non-success status"},
      {"malformed data line", stream_of({delta, "data: {\"type\":\n\n", delta}, false),
       "invalid LLM stream JSON data"},
      {"connection dropped mid-stream", stream_of({delta, "data: {\"ty"}, true),
       "failed to read LLM text stream chunk"},
      {"stream outlasting the time limit", too_slow, "failed to read LLM text stream chunk"},
  };
  // The limit of 1 s bounds the whole transfer, so the stream that stalls for 60 s fails quickly,
  // while the other cases have time to answer.
  LlmClient quick = client(Shape::kSubscription, 1.0);
  for (const Case& c : cases) {
    size_t before = fake_.requests().size();
    fake_.enqueue(kSubscriptionPath, c.answer);
    Result<TextCompletion> r = complete(quick);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_NE(r.error().cause(), nullptr) << c.name;
    // One request per case: this shape does not repeat a call, not even after a 503.
    EXPECT_EQ(fake_.requests().size(), before + 1) << c.name;
  }

  // Uses the same HTTP client but points the config at loopback port 1, where no listener is
  // expected. The connection itself fails, which has a message of its own, distinct from a
  // refusing status or a broken stream.
  Result<TextCompletion> down =
      complete(LlmClient{[&] {
                           LlmConfig c = quick.config;
                           c.base_url = "http://127.0.0.1:1/backend-api/codex/responses";
                           return c;
                         }(),
                         quick.http});
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().message(), "LLM text stream request failed");

  // Answers that are no event stream, or a stream without events, are no
  // empty answer: they say what came back.
  const std::pair<FakeAnswer, std::string> unreadable[] = {
      {FakeAnswer::text(200, "<html>maintenance</html>", "text/html"),
       "model answer is not an event stream (content type text/html): <html>maintenance</html>"},
      {testing::sse_answer({}, true), "model answer stream held no events: data: [DONE]"},
  };
  // Uses report() because the whole text matters here: it must quote what came back, including the
  // lone closing marker of the stream without events.
  for (const auto& [answer, message] : unreadable) {
    fake_.enqueue(kSubscriptionPath, answer);
    Result<TextCompletion> r = complete(quick);
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_EQ(r.error().report(), message);
  }
}

TEST_F(CompletionTest, TimeLimitOfCompleteTextOnly) {
  // The blanks around the word show that the limited call returns the same trimmed text as the
  // plain one.
  fake_.enqueue(kAnthropicMessagesPath, testing::anthropic_text_answer(" quick ", 1, 1));
  std::optional<Result<std::string>> in_time = run_with_deadline(
      runtime_,
      complete_text_only_within(std::chrono::seconds(20), client(Shape::kAnthropic), "s", "u"));
  // Two layers are checked in turn: the optional says whether the limit was kept, the Result
  // inside it whether the call succeeded.
  ASSERT_TRUE(in_time.has_value());
  ASSERT_TRUE(in_time->has_value()) << in_time->error().report();
  EXPECT_EQ(**in_time, "quick");

  // The client's own limit is far away; the call's limit cuts it short and
  // the transfer stops (the test's deadline would catch a transfer that ran on).
  fake_.enqueue(kAnthropicMessagesPath,
                testing::anthropic_text_answer("late", 1, 1).after(milliseconds(120000)));
  // Three times are set far apart so that only one can decide: the call's limit is 100 ms, the
  // answer is due after 120 s and the client's own limit is 600 s.
  std::optional<Result<std::string>> late = run_with_deadline(
      runtime_,
      complete_text_only_within(milliseconds(100), client(Shape::kAnthropic, 600), "s", "u"));
  // A timeout is an empty optional, not an error inside the Result.
  EXPECT_FALSE(late.has_value());
  // One request for each of the two calls: the one that was cut short was not sent again.
  EXPECT_EQ(fake_.requests().size(), 2u);
}

}  // namespace
}  // namespace korvend::llm
