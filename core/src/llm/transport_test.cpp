// Endpoints, the retry loop and the streamed single attempt, run on the
// async runtime against the scripted fake provider. Pauses are recorded
// instead of slept, except where cancelling a pause is tested.
#include "core/src/llm/transport.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>

#include "base/src/async/cancel_signal.hpp"
#include "base/src/async/runtime.hpp"
#include "base/src/async/sleep.hpp"
#include "base/src/async/test_support.hpp"
#include "base/src/json_writer.hpp"
#include "core/src/llm/endpoint.hpp"
#include "core/src/llm/request_gate.hpp"
#include "core/src/tokens/token_counter.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/log_capture.hpp"

namespace korvend::llm {
namespace {

using boost::asio::awaitable;
using korvend::async_test::run_with_deadline;
using korvend::testing::FakeAnswer;
using korvend::testing::FakeProvider;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(EndpointTest, Joins) {
  EXPECT_EQ(join_endpoint("https://h/v1//", "//embeddings"), "https://h/v1/embeddings");
  EXPECT_EQ(join_endpoint("https://h", "v1/embeddings"), "https://h/v1/embeddings");
  EXPECT_EQ(join_endpoint(" https://h ", "x"), " https://h /x");
  // A base that already ends in the segment v1 does not get a second one, and trailing slashes do
  // not matter, so all four spellings give the same URL.
  for (std::string_view base : {"https://h/v1/", "https://h/v1", "https://h", "https://h///"}) {
    EXPECT_EQ(anthropic_messages_url(base), "https://h/v1/messages") << base;
  }
  // The check is for v1 as the whole last segment. "/api" has none and gets one added, and "/v1x"
  // merely begins with the same letters, so it becomes "/v1x/v1/messages".
  EXPECT_EQ(anthropic_messages_url("https://h/api"), "https://h/api/v1/messages");
  EXPECT_EQ(anthropic_messages_url("https://h/v1x"), "https://h/v1x/v1/messages");

  // For this provider no v1 is supplied: the base must carry it itself, as the second case shows,
  // where a bare host gives "/chat/completions" directly under the root.
  LlmConfig openai;
  openai.provider = "openai";
  openai.base_url = "https://h/v1/";
  EXPECT_EQ(openai_chat_url(openai), "https://h/v1/chat/completions");
  openai.base_url = "https://h";
  EXPECT_EQ(openai_chat_url(openai), "https://h/chat/completions");
  // The subscription provider's base URL is already the full endpoint, so it comes back unchanged
  // with no path appended.
  LlmConfig subscription;
  subscription.provider = "openai_subscription";
  subscription.base_url = "https://s/backend-api/codex/responses";
  EXPECT_EQ(openai_chat_url(subscription), subscription.base_url);
}

TEST(RetryRulesTest, RetryableStatuses) {
  for (int s : {408, 429, 500, 502, 503, 504, 529}) EXPECT_TRUE(is_retryable_status(s)) << s;
  // The retryable statuses are a list, not a range: 501 and 505 are server errors that stay final,
  // and 528 and 530 sit on either side of the retryable 529.
  for (int s : {200, 400, 401, 404, 409, 501, 505, 520, 528, 530}) {
    EXPECT_FALSE(is_retryable_status(s)) << s;
  }
  // The argument is the attempt that has just failed, not the one to come: 1 gives the pause
  // before attempt 2, and 2 the pause before attempt 3.
  EXPECT_EQ(backoff_delay(1), milliseconds(250));
  EXPECT_EQ(backoff_delay(2), milliseconds(500));
}

TEST(RetryRulesTest, RetryAfterValues) {
  struct Case {
    std::string value;
    std::optional<milliseconds> want;
  };
  // Reading and capping are separate steps. 120 is read and then cut to 30 s. 18446744073709551615
  // is the largest unsigned 64-bit value, so it still reads and is capped as well, while one more
  // overflows and counts as no value at all. Blanks and tabs around the digits are dropped, but a
  // control byte or a non-ASCII byte after them spoils the whole value.
  const Case cases[] = {
      {"2", seconds(2)},
      {" 7\t", seconds(7)},
      {"+3", seconds(3)},
      {"0", seconds(0)},
      {"120", seconds(30)},
      {"18446744073709551615", seconds(30)},
      {"18446744073709551616", std::nullopt},
      {"1.5", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {"5\x01", std::nullopt},
      {"5\xC3\xA9", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retry_after_delay({{"Retry-After", c.value}}), c.want) << c.value;
  }
  // With no header the result is nullopt, which differs from the zero pause that a header of "0"
  // asks for.
  EXPECT_EQ(retry_after_delay({}), std::nullopt);
  // Only the first header counts.
  EXPECT_EQ(retry_after_delay({{"retry-after", "x"}, {"Retry-After", "4"}}), std::nullopt);
}

// A client for the fake provider with the pauses recorded, not slept.
class SendTest : public ::testing::Test {
 protected:
  // A fatal assertion in here keeps the test body from running, so the tests can rely on client_
  // being filled in.
  void SetUp() override {
    LlmConfig config;
    config.provider = "anthropic";
    config.base_url = fake_.base_url();
    config.model = "m";
    config.api_key = "sk-test";
    config.request_timeout_seconds = 5;
    LlmResult<LlmClient> client = new_llm_client(config, nullptr);
    ASSERT_TRUE(client.has_value()) << client.error().display();
    client_ = *client;
    // Tests that start from a copy of client_ keep this callback, so their retries are recorded in
    // notices_ too. A client made afresh with new_llm_client has to be given it by hand.
    client_.on_retry = [this](std::string_view notice) { notices_.emplace_back(notice); };
    // Returning true tells the retry loop that the pause ran to its end, so it goes on to the next
    // attempt. False would mean that the pause was cancelled.
    options_.sleep = [this](milliseconds d) -> awaitable<bool> {
      pauses_.push_back(d);
      co_return true;
    };
  }

  std::string url(std::string_view path = "/v1/messages") const {
    return fake_.base_url() + std::string(path);
  }

  // Blocks the test's thread until the coroutine has ended, so what the callbacks recorded can be
  // read straight afterwards. The client is a parameter so that a test can change the time limit,
  // gate or stop check on its own copy and leave client_ alone.
  Result<net::HttpResponse> retries(const LlmClient& client, std::string target,
                                    std::string label = "LLM text") {
    return run_with_deadline(runtime_,
                             send_with_retries(client, std::move(target), body_, label, options_));
  }
  Result<net::HttpResponse> retries(std::string target, std::string label = "LLM text") {
    return retries(client_, std::move(target), std::move(label));
  }
  // Hands over the same recording options as retries(), so that an empty pauses_ afterwards shows
  // that the streamed path did not pause for another attempt.
  Result<net::HttpResponse> streaming(std::string target) {
    return run_with_deadline(runtime_,
                             send_streaming_request(client_, std::move(target), body_, options_));
  }

  Runtime runtime_{Runtime::Options{.workers = 2}};
  FakeProvider fake_;
  LlmClient client_;
  SendOptions options_;
  // One entry for each pause between attempts, so a call that uses all three attempts leaves two.
  // It grows over the whole test: a test that makes several calls and compares exact pauses has to
  // clear it in between.
  std::vector<milliseconds> pauses_;
  std::vector<std::string> notices_;  // what client_'s caller was told of retries
  // The JSON object keeps its keys sorted, so this goes out as {"max_tokens":5,"model":"m"}
  // although model is written first here. The exact body comparisons below rely on that order.
  const nlohmann::json body_ = {{"model", "m"}, {"max_tokens", 5}};
};

TEST_F(SendTest, SuccessOnFirstAttempt) {
  fake_.enqueue("/v1/messages", testing::anthropic_text_answer("hi", 3, 1));
  Result<net::HttpResponse> r = retries(url());
  ASSERT_TRUE(r.has_value()) << r.error().report();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(nlohmann::json::parse(r->body)["content"][0]["text"], "hi");
  auto got = fake_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, R"({"max_tokens":5,"model":"m"})");
  // The configured key travels as a bearer token, for the "anthropic" provider as well.
  EXPECT_EQ(got[0].header("authorization"), "Bearer sk-test");
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(SendTest, ThreeServiceUnavailableAnswersQuoteTheLast) {
  for (int i = 1; i <= 3; ++i) {
    // Each answer carries its own number, so the error text shows which of the three it quotes.
    fake_.enqueue("/v1/messages",
                  FakeAnswer::json(503, {{"error", fmt::format("overloaded {}", i)}}));
  }
  Result<net::HttpResponse> r = retries(url());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().message(),
      R"(LLM text returned non-success status 503 Service Unavailable (3 tries): {"error":"overloaded 3"})");
  EXPECT_EQ(fake_.requests().size(), 3u);
  // Two pauses for three attempts: the last failure is returned straight away, without a pause
  // after it.
  EXPECT_EQ(pauses_, (std::vector<milliseconds>{milliseconds(250), milliseconds(500)}));
  // Each attempt sends the same body.
  for (const auto& req : fake_.requests()) EXPECT_EQ(req.body, R"({"max_tokens":5,"model":"m"})");
}

TEST_F(SendTest, RecoversAfterTransientFailures) {
  // Two different retryable statuses use up both retries, so the success arrives on the last
  // attempt allowed. The earlier failures leave no trace in the result.
  fake_.enqueue("/v1/messages", FakeAnswer::text(529, "busy"));
  fake_.enqueue("/v1/messages", FakeAnswer::text(408, "slow"));
  fake_.enqueue("/v1/messages", testing::anthropic_text_answer("ok", 1, 1));
  Result<net::HttpResponse> r = retries(url(), "LLM planner");
  ASSERT_TRUE(r.has_value()) << r.error().report();
  EXPECT_EQ(fake_.requests().size(), 3u);
}

TEST_F(SendTest, NonRetryableStatusesFailAtOnce) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  const std::string long_body = std::string(1000, 'x');
  // The expected texts pin how the body is quoted: white space around it is trimmed, an empty body
  // leaves the message ending in ": ", a status without a known reason phrase gets a placeholder,
  // and 1000 characters are cut to 800 with "..." added after them. None of them mentions tries,
  // since there was just one.
  const std::vector<Case> cases = {
      {400, "\n  {\"error\":\"bad\"}\n\n",
       R"(LLM text returned non-success status 400 Bad Request: {"error":"bad"})"},
      {401, "nope", "LLM text returned non-success status 401 Unauthorized: nope"},
      {501, "", "LLM text returned non-success status 501 Not Implemented: "},
      {520, "odd", "LLM text returned non-success status 520 <unknown status code>: odd"},
      {404, long_body,
       "LLM text returned non-success status 404 Not Found: " + std::string(800, 'x') + "..."},
  };
  for (const Case& c : cases) {
    // A provider of its own for each case, so that the request count below belongs to that case
    // alone.
    FakeProvider fake;
    fake.enqueue("/v1/messages", FakeAnswer::text(c.status, c.body));
    Result<net::HttpResponse> r = retries(fake.base_url() + "/v1/messages");
    ASSERT_FALSE(r.has_value()) << c.status;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(fake.requests().size(), 1u) << c.status;
  }
  // pauses_ is shared by all the cases, so this one check after the loop covers every one of them.
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(SendTest, RetryAfterIsReadPerAttempt) {
  fake_.enqueue("/v1/messages",
                FakeAnswer::text(429, "slow down").with_header("Retry-After", "120"));
  fake_.enqueue("/v1/messages", FakeAnswer::text(429, "again").with_header("Retry-After", "2"));
  // This header is not used: attempt 3 is the last, so no pause follows it. That is why two pauses
  // are expected, 120 s capped to 30 s and then 2 s.
  fake_.enqueue("/v1/messages", FakeAnswer::text(429, "last").with_header("Retry-After", "1"));
  Result<net::HttpResponse> r = retries(url());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "LLM text returned non-success status 429 Too Many Requests (3 tries): last");
  EXPECT_EQ(pauses_, (std::vector<milliseconds>{seconds(30), seconds(2)}));

  // A date or a fraction gives the backoff instead.
  pauses_.clear();
  // The header is present but unreadable, which counts as absent. The pause then follows from the
  // attempt number, 250 ms and then 500 ms.
  fake_.enqueue("/v1/messages", FakeAnswer::text(503, "a").with_header(
                                    "Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"));
  fake_.enqueue("/v1/messages", FakeAnswer::text(503, "b").with_header("Retry-After", "1.5"));
  fake_.enqueue("/v1/messages", testing::anthropic_text_answer("ok", 1, 1));
  ASSERT_TRUE(retries(url()).has_value());
  EXPECT_EQ(pauses_, (std::vector<milliseconds>{milliseconds(250), milliseconds(500)}));
}

TEST_F(SendTest, ConnectionRefusedThreeTimes) {
  // Port 1 on the loopback address is expected to have no listener, so the connection is refused
  // promptly and the failure does not depend on a time limit.
  Result<net::HttpResponse> r = retries("http://127.0.0.1:1/v1/messages");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "LLM text request failed");
  ASSERT_NE(r.error().cause(), nullptr);
  // Three layers are joined here: the label's message, then the kind of failure with the number of
  // tries, then the transfer's own error. The count sits in the cause, so the outer message reads
  // the same for one try or three.
  EXPECT_TRUE(
      r.error().joined().starts_with("LLM text request failed: no connection (3 tries): request to "
                                     "http://127.0.0.1:1/v1/messages failed: "))
      << r.error().joined();
  EXPECT_EQ(pauses_, (std::vector<milliseconds>{milliseconds(250), milliseconds(500)}));
  // A notice announces a coming attempt, so it names attempts 2 and 3, and the third failure gives
  // none.
  EXPECT_EQ(notices_,
            (std::vector<std::string>{"model request found no connection, trying again (2 of 3)",
                                      "model request found no connection, trying again (3 of 3)"}));
}

// The texts of failed calls: a failure that was tried again says how many
// tries it took, one that was not says nothing of tries; each try that is
// tried again leaves one warning with its cause, and its notice to the
// client's caller.
TEST_F(SendTest, FailureTextsSayHowManyTries) {
  struct Case {
    std::vector<FakeAnswer> answers;
    std::string joined;
    std::vector<std::string> warned;   // the cause of each retry's warning
    std::vector<std::string> notices;  // what on_retry was told
  };
  std::vector<Case> cases;
  cases.push_back({{FakeAnswer::text(429, "slow"), FakeAnswer::text(429, "slow"),
                    FakeAnswer::text(429, "still slow")},
                   "LLM planner returned non-success status 429 Too Many Requests (3 tries): "
                   "still slow",
                   {"status 429 Too Many Requests: slow", "status 429 Too Many Requests: slow"},
                   {"model answered status 429 Too Many Requests, trying again (2 of 3)",
                    "model answered status 429 Too Many Requests, trying again (3 of 3)"}});
  // The count covers the tries made, whatever ended them. A retryable 503 followed by a final 400
  // says "(2 tries)", and it is the 400 that is reported.
  cases.push_back({{FakeAnswer::text(503, "busy"), FakeAnswer::text(400, "bad")},
                   "LLM planner returned non-success status 400 Bad Request (2 tries): bad",
                   {"status 503 Service Unavailable: busy"},
                   {"model answered status 503 Service Unavailable, trying again (2 of 3)"}});
  cases.push_back({{FakeAnswer::text(400, "bad")},
                   "LLM planner returned non-success status 400 Bad Request: bad",
                   {},
                   {}});
  for (const Case& c : cases) {
    FakeProvider fake;
    for (const FakeAnswer& answer : c.answers) fake.enqueue("/v1/messages", answer);
    notices_.clear();
    // Created anew for each case, so the lines counted below come from that case's call and not
    // from an earlier one.
    testing::LogCapture log("korvend_core=warn");
    Result<net::HttpResponse> r = retries(client_, fake.base_url() + "/v1/messages", "LLM planner");
    ASSERT_FALSE(r.has_value()) << c.joined;
    EXPECT_EQ(r.error().joined(), c.joined);
    std::vector<std::string> lines = log.lines_with("LLM planner call failed; trying again");
    // A fatal check, because the loop below uses the same index into both lists.
    ASSERT_EQ(lines.size(), c.warned.size()) << c.joined;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      nlohmann::json line = nlohmann::json::parse(lines[k]);
      EXPECT_EQ(line["level"], "WARN") << lines[k];
      EXPECT_EQ(line["fields"]["cause"], c.warned[k]) << lines[k];
      // The log names the attempt that failed while the notice names the next one: the first
      // warning has attempt 1 beside a notice that says "2 of 3".
      EXPECT_EQ(line["fields"]["attempt"], k + 1) << lines[k];
    }
    EXPECT_EQ(notices_, c.notices) << c.joined;
  }
}

TEST_F(SendTest, TimeoutsAreRetriedAndRetryAfterDoesNotCarryOver) {
  LlmConfig quick = client_.config;
  // Long enough that the first, prompt answer arrives within it on a loaded
  // machine, and far shorter than the late answers' delay.
  quick.request_timeout_seconds = 3;
  LlmResult<LlmClient> client = new_llm_client(quick, nullptr);
  ASSERT_TRUE(client.has_value());
  // The new client does not come from client_, so without this line its retries would not reach
  // notices_.
  client->on_retry = client_.on_retry;
  fake_.enqueue("/v1/messages", FakeAnswer::text(503, "x").with_header("Retry-After", "9"));
  fake_.enqueue("/v1/messages", FakeAnswer::text(200, "late").after(milliseconds(60000)));
  fake_.enqueue("/v1/messages", FakeAnswer::text(200, "late").after(milliseconds(60000)));
  Result<net::HttpResponse> r = retries(*client, url(), "LLM planner");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "LLM planner request failed");
  // The cause says after how long and how many tries, above the transfer's
  // own error.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "timed out after 3 s (3 tries)");
  EXPECT_TRUE(r.error().joined().starts_with(
      "LLM planner request failed: timed out after 3 s (3 tries): request to " + url()))
      << r.error().joined();
  // The first pause is the 9 s asked for by the 503. The attempt that timed out brought no header,
  // so the second pause is the backoff for attempt 2, 500 ms. Had the old value been kept, it
  // would be 9 s again.
  EXPECT_EQ(pauses_, (std::vector<milliseconds>{seconds(9), milliseconds(500)}));
  EXPECT_EQ(fake_.requests().size(), 3u);
  EXPECT_EQ(notices_, (std::vector<std::string>{
                          "model answered status 503 Service Unavailable, trying again (2 of 3)",
                          "model request timed out after 3 s, trying again (3 of 3)"}));
}

TEST_F(SendTest, OtherTransportFailuresAreNotRetried) {
  // A URL that cannot be used is neither a timeout nor a connection failure, so it ends the call
  // on the first attempt. The empty pauses_ is the evidence for that.
  Result<net::HttpResponse> r = retries("not a url");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "LLM text request failed");
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(SendTest, SuccessfulBodyCanBeStreamed) {
  fake_.enqueue("/v1/messages", FakeAnswer::text(500, "flaky"));
  fake_.enqueue("/v1/messages", testing::anthropic_text_stream({"Hel", "lo"}, 5, 2));
  std::string streamed;
  // The body reaches the reader on the caller's own thread.
  bool on_caller = true;
  options_.on_chunk = [&](std::string_view chunk) {
    // The flag stays false once a single chunk has arrived on a blocking-pool thread, so one check
    // at the end speaks for all the chunks.
    on_caller = on_caller && !Runtime::on_blocking_thread();
    streamed.append(chunk);
    return true;
  };
  Result<net::HttpResponse> r = retries(url(), "LLM planner");
  ASSERT_TRUE(r.has_value()) << r.error().report();
  // The body went to on_chunk, so nothing is collected in the response.
  EXPECT_EQ(r->body, "");
  // The text is searched after all the chunks have been joined, because a chunk may end in the
  // middle of an event.
  EXPECT_NE(streamed.find("event: message_start\ndata: "), std::string::npos);
  EXPECT_NE(streamed.find(R"("text":"Hel")"), std::string::npos);
  EXPECT_NE(streamed.find("event: message_stop"), std::string::npos);
  EXPECT_TRUE(on_caller);
  EXPECT_EQ(pauses_, std::vector<milliseconds>{milliseconds(250)});
}

TEST_F(SendTest, StreamingRequestIsOneAttempt) {
  fake_.enqueue("/backend-api/codex/responses",
                testing::subscription_text_stream({"a", "b"}, 3, 2));
  std::string streamed;
  options_.on_chunk = [&](std::string_view chunk) {
    streamed.append(chunk);
    return true;
  };
  Result<net::HttpResponse> r = streaming(url("/backend-api/codex/responses"));
  ASSERT_TRUE(r.has_value()) << r.error().report();
  EXPECT_NE(streamed.find("response.output_text.delta"), std::string::npos);

  fake_.enqueue("/v1/messages", FakeAnswer::text(401, "bad key"));
  Result<net::HttpResponse> refused = streaming(url());
  ASSERT_FALSE(refused.has_value());
  // The outer message leaves out the status. A caller that needs it finds it in the cause,
  // together with the URL, and the body "bad key" appears in neither.
  EXPECT_EQ(refused.error().message(), "LLM text stream request returned non-success status");
  ASSERT_NE(refused.error().cause(), nullptr);
  EXPECT_EQ(refused.error().cause()->message(),
            "HTTP status 401 Unauthorized for url (" + url() + ")");

  fake_.enqueue("/v1/messages", FakeAnswer::text(503, "busy"));
  Result<net::HttpResponse> unavailable = streaming(url());
  ASSERT_FALSE(unavailable.has_value());
  // One request for the 401 and one for the 503, which the other send path would have tried again.
  // The first request went to another path and is not counted here.
  EXPECT_EQ(fake_.requests_to("/v1/messages").size(), 2u);

  Result<net::HttpResponse> down = streaming("http://127.0.0.1:1/x");
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().message(), "LLM text stream request failed");
  EXPECT_TRUE(pauses_.empty());
}

// The door's size check: a request larger than its client's window (by the
// gate's counter) is never sent, by either send path, and its error names
// the window and the parts of the body; one within it goes out. The
// bodies are of each wire shape the daemon sends.
TEST_F(SendTest, ARequestLargerThanItsWindowIsNeverSent) {
  // Stepping by 7919 modulo the prime 10007 gives 400 different words: w0, w7919, then w5831
  // (15838 - 10007), and so on. The text is long and varied but the same on every run.
  const std::string words = [] {
    std::string out;
    for (int i = 0; i < 400; ++i) out += "w" + std::to_string(i * 7919 % 10007) + " ";
    return out;
  }();
  auto gate = std::make_shared<const RequestGate>(core::make_token_counter("heuristic"));
  // The clients below carry this gate, so the door counts with the same counter as the test, and
  // the token figures in the error can be compared exactly.
  const core::TokenCounter& counter = gate->counter();
  struct Case {
    const char* shape;
    nlohmann::json body;
    const char* parts;  // the parts the error names, before their counts
  };
  // One body for each way the parts can be laid out. In the chat shape the system prompt is itself
  // one of the messages, yet it is counted apart from them. An embedding has a plain string as
  // `input`, not a list, and is named as the input.
  const std::vector<Case> cases = {
      {"messages with tools",
       {{"model", "m"},
        {"system", "You plan."},
        {"tools", {{{"name", "t"}, {"description", "d"}}}},
        {"messages", {{{"role", "user"}, {"content", words}}}}},
       "the system prompt takes {}, the tools {}, the messages {}"},
      {"chat completions",
       {{"model", "m"},
        {"messages",
         {{{"role", "system"}, {"content", "Be brief."}}, {{"role", "user"}, {"content", words}}}}},
       "the system prompt takes {}, the messages {}"},
      {"responses",
       {{"model", "m"},
        {"instructions", "Be brief."},
        {"input", {{{"role", "user"}, {"content", words}}}}},
       "the system prompt takes {}, the messages {}"},
      {"embedding", {{"input", words}, {"model", "e"}}, "the input takes {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    const std::string text = json::compact(c.body);
    const std::uint64_t tokens = counter.count_tokens(text);
    // A window of at least as many bytes as the body lets it through uncounted. Both windows below
    // are smaller than the byte size, so the decision has to come from the count.
    ASSERT_GT(text.size(), tokens);  // the bytes alone do not decide
    LlmClient client = client_;
    client.gate = gate;
    // The two sides of the limit: a window equal to the count still fits, and one token less does
    // not.
    for (std::uint64_t window : {tokens - 1, tokens}) {
      client.config.context_window_tokens = window;
      // Two answers are queued for every window, though the smaller one uses neither. Those left
      // over serve the next round, and as all of them are alike it does not matter which is taken.
      fake_.enqueue("/v1/messages", testing::anthropic_text_answer("hi", 3, 1));
      fake_.enqueue("/v1/messages", testing::anthropic_text_answer("hi", 3, 1));
      // The provider keeps its requests over all cases and windows, so each round compares with
      // the number before it.
      const std::size_t before = fake_.requests().size();
      Result<net::HttpResponse> whole = run_with_deadline(
          runtime_, send_with_retries(client, url(), c.body, "LLM text", options_));
      Result<net::HttpResponse> streamed =
          run_with_deadline(runtime_, send_streaming_request(client, url(), c.body, options_));
      Status checked = request_fits_window(JsonText{text}, window, counter);
      if (window >= tokens) {
        EXPECT_TRUE(whole.has_value()) << whole.error().report();
        EXPECT_TRUE(streamed.has_value()) << streamed.error().report();
        EXPECT_TRUE(checked.has_value());
        EXPECT_EQ(fake_.requests().size(), before + 2);
        continue;
      }
      EXPECT_EQ(fake_.requests().size(), before);
      ASSERT_FALSE(whole.has_value());
      ASSERT_FALSE(streamed.has_value());
      ASSERT_FALSE(checked.has_value());
      // Both send paths and the bare check have to give the same text, so the detailed checks
      // below look at one of them.
      const std::string said = whole.error().message();
      EXPECT_EQ(streamed.error().message(), said);
      EXPECT_EQ(checked.error().message(), said);
      const std::string head = fmt::format(
          "model request of {} tokens does not fit the context window of {} tokens "
          "(context_window_tokens): ",
          tokens, window);
      // Fatal, because the substr below would throw if the message were shorter than the expected
      // start.
      ASSERT_TRUE(said.starts_with(head)) << said;
      // The parts, with counts that are each within the whole.
      std::string parts = said.substr(head.size());
      std::string shape = parts;
      std::string digits;
      std::string pattern;
      // Turns every run of digits into "{}" so that the wording can be compared without fixing the
      // counts: "the input takes 812" becomes "the input takes {}". The loop goes one step past
      // the end because the text ends in a count, and a run is written out when the character
      // after it is reached.
      for (std::size_t i = 0; i <= shape.size(); ++i) {
        // The cast is needed because std::isdigit is undefined for a negative char.
        if (i < shape.size() && std::isdigit(static_cast<unsigned char>(shape[i]))) {
          digits += shape[i];
          continue;
        }
        if (!digits.empty()) {
          EXPECT_LE(std::stoull(digits), tokens) << said;
          pattern += "{}";
          digits.clear();
        }
        if (i < shape.size()) pattern += shape[i];
      }
      EXPECT_EQ(pattern, c.parts) << said;
    }
  }
  // A caller's own measure within the window is taken as it stands; above
  // it, the body is counted.
  const std::string text = json::compact(cases[0].body);
  const std::uint64_t tokens = counter.count_tokens(text);
  // The figure passed in is one below the true count and the body still passes, which shows that
  // nothing is counted again. The caller must therefore never pass a figure smaller than the real
  // count.
  EXPECT_TRUE(request_fits_window(JsonText{text, tokens - 1}, tokens - 1, counter).has_value());
  // A figure above the window does not refuse the body by itself. The body is counted, and the
  // real count equals this window. On the next line the same figure meets a window one token
  // smaller, and the count decides against it.
  EXPECT_TRUE(request_fits_window(JsonText{text, tokens + 1}, tokens, counter).has_value());
  EXPECT_FALSE(request_fits_window(JsonText{text, tokens + 1}, tokens - 1, counter).has_value());
  // A body of no more bytes than the window fits uncounted.
  EXPECT_TRUE(request_fits_window(JsonText{text}, text.size(), counter).has_value());
}

// Cancellation through the run's signal. The runtime has one worker, so
// the canceller can only run if the transfer leaves that worker free; and
// until_cancelled returns only once the cancelled call has ended, which an
// unstopped transfer or pause would not do before the test's deadline.
class CancelSendTest : public SendTest {
 protected:
  // Returns nullopt when the cancellation ended the call, or the call's own result when it
  // finished first. The lambdas capture by reference and their coroutines use the closures while
  // they run, so both must stay in this frame until run_with_deadline has returned.
  std::optional<Result<net::HttpResponse>> run_cancelled_after_first_request() {
    // A time limit far beyond the test's deadline.
    LlmConfig patient = client_.config;
    patient.request_timeout_seconds = 600;
    LlmResult<LlmClient> client = new_llm_client(patient, nullptr);
    // EXPECT rather than ASSERT, since googletest's fatal assertions need a function that returns
    // void.
    EXPECT_TRUE(client.has_value());
    CancelSignal signal;
    auto canceller = [&]() -> awaitable<void> {
      while (fake_.requests().empty()) co_await sleep_for(milliseconds(2));
      signal.cancel();
    };
    auto body = [&]() -> awaitable<std::optional<Result<net::HttpResponse>>> {
      // Started before the send is awaited, so that it can poll while the send is waiting. It
      // cancels once the provider has seen a request, so the cancellation meets either the
      // transfer or the pause after it.
      spawn(canceller(), "canceller");
      // No options are passed, so a pause here sleeps on the runtime's real timer. The recording
      // sleep of the fixture would return at once and leave nothing to cancel.
      co_return co_await signal.until_cancelled(
          send_with_retries(*client, url(), body_, "LLM text"));
    };
    return run_with_deadline(single_, body());
  }

  Runtime single_{Runtime::Options{.workers = 1}};
};

TEST_F(CancelSendTest, CancellingStopsTheTransferInFlight) {
  // The answer is due after two minutes and the client's limit is ten, so neither of them can end
  // the call ahead of the cancellation.
  fake_.enqueue("/v1/messages", FakeAnswer::text(200, "late").after(milliseconds(120000)));
  EXPECT_FALSE(run_cancelled_after_first_request().has_value());
  EXPECT_EQ(fake_.requests().size(), 1u);
}

TEST_F(CancelSendTest, CancellingStopsThePauseBetweenAttempts) {
  // Set as the default rather than queued once, so that a second attempt would be answered as well
  // and would show up in the count below. A value of 30 is exactly the cap and is not shortened.
  fake_.set_default("/v1/messages", FakeAnswer::text(503, "busy").with_header("Retry-After", "30"));
  // Without a cancellation the loop would pause 30 s twice.
  EXPECT_FALSE(run_cancelled_after_first_request().has_value());
  EXPECT_EQ(fake_.requests().size(), 1u);
}

// A stop on its way (stop_requested true before its cancel has reached the
// call) keeps the request from going out until the cancel comes; a stop
// that nobody follows with a cancel holds the request only kPendingStopWait.
TEST_F(CancelSendTest, AStopOnItsWayHoldsTheRequestUntilItsCancel) {
  fake_.set_default("/v1/messages", testing::anthropic_text_answer("hi", 3, 1));
  LlmClient told = client_;
  told.stop_requested = [] { return true; };

  CancelSignal signal;
  auto canceller = [&]() -> awaitable<void> {
    // Well inside the one second of kPendingStopWait, so the cancel comes while the request is
    // still held back and the provider sees nothing.
    co_await sleep_for(milliseconds(100));
    signal.cancel();
  };
  auto cancelled_later = [&]() -> awaitable<std::optional<Result<net::HttpResponse>>> {
    spawn(canceller(), "canceller");
    co_return co_await signal.until_cancelled(send_with_retries(told, url(), body_, "LLM text"));
  };
  EXPECT_FALSE(run_with_deadline(single_, cancelled_later()).has_value());
  EXPECT_TRUE(fake_.requests().empty());

  const auto started = std::chrono::steady_clock::now();
  // Nobody cancels this call, so it goes out after the full wait. The wait is real although
  // options_ records pauses without sleeping: it does not go through SendOptions::sleep.
  Result<net::HttpResponse> unfollowed = retries(told, url());
  ASSERT_TRUE(unfollowed.has_value()) << unfollowed.error().report();
  EXPECT_GE(std::chrono::steady_clock::now() - started, kPendingStopWait);
  EXPECT_EQ(fake_.requests().size(), 1u);
}

// The client's gate. Closing it cuts the request in flight: its answer,
// released after the closing, is not used, and the closer's wait ends once
// the transfer is off the wire. Closed, it keeps every request back with
// its reason, and no attempt is tried again; open again, requests go out.
TEST_F(CancelSendTest, TheGateCutsTheRequestInFlightAndKeepsLaterOnesBack) {
  auto gate = std::make_shared<const RequestGate>();
  LlmClient gated = client_;
  gated.gate = gate;
  auto hold = std::make_shared<testing::FakeHold>();
  fake_.enqueue("/v1/messages", testing::anthropic_text_answer("late", 3, 1).held(hold));
  // Starts at 1 so that the 0 expected below can only have come from held_after.
  std::size_t held = 1;
  // Serves as a plain "closer is done" event here; it cancels no call.
  CancelSignal closed;
  auto closer = [&]() -> awaitable<void> {
    while (fake_.requests().empty()) co_await sleep_for(milliseconds(2));
    // The order matters. The gate closes while the provider still holds its answer, held_after
    // then waits for the request to give back its pass, and the answer is released after that.
    // Releasing it earlier could let the request finish normally before the gate cuts it.
    gate->close("kill switch engaged: stop");
    held = co_await gate->held_after(seconds(10));
    hold->release();
    closed.cancel();
  };
  auto cut = [&]() -> awaitable<Result<net::HttpResponse>> {
    spawn(closer(), "closer");
    Result<net::HttpResponse> sent = co_await send_with_retries(gated, url(), body_, "LLM text");
    // Waits for the closer to finish, so that `held` has been written and the closer no longer
    // uses these locals when the test reads on.
    co_await closed.cancelled();
    co_return sent;
  };
  Result<net::HttpResponse> in_flight = run_with_deadline(single_, cut());
  ASSERT_FALSE(in_flight.has_value());
  EXPECT_EQ(in_flight.error().joined(), "LLM text request failed: kill switch engaged: stop");
  EXPECT_EQ(held, 0u);

  fake_.set_default("/v1/messages", FakeAnswer::text(503, "busy"));
  // The first round goes through the retrying path and the second through the streamed one. A
  // request that slipped past the gate would get the default 503 and raise the request count.
  for (int i = 0; i < 2; ++i) {
    Result<net::HttpResponse> kept =
        i == 0 ? retries(gated, url())
               : run_with_deadline(runtime_, send_streaming_request(gated, url(), body_, options_));
    ASSERT_FALSE(kept.has_value());
    EXPECT_NE(kept.error().joined().find("kill switch engaged: stop"), std::string::npos)
        << kept.error().joined();
  }
  EXPECT_EQ(fake_.requests().size(), 1u);
  EXPECT_TRUE(pauses_.empty());
  // The refused requests hold no pass either, so there is nothing to wait for.
  EXPECT_EQ(run_with_deadline(single_, gate->held_after(seconds(10))), 0u);

  gate->open();
  // The queued answer is served ahead of the default 503, so the reopened gate gives a success on
  // the first attempt.
  fake_.enqueue("/v1/messages", testing::anthropic_text_answer("hi", 3, 1));
  EXPECT_TRUE(retries(gated, url()).has_value());
  EXPECT_EQ(fake_.requests().size(), 2u);
}

// A request the closed gate keeps back fails at once with the gate's
// reason, the provider not asked: before a task queued on its thread just
// before it runs, so it waited for nothing, whether or not its caller could
// be cancelled. A caller whose cancel went out before the gate stopped its
// request (as arming the kill switch sends it) ends cancelled instead.
TEST_F(CancelSendTest, TheClosedGateRefusesAtOnceUnlessTheCallersCancelIsOnItsWay) {
  fake_.set_default("/v1/messages", testing::anthropic_text_answer("hi", 3, 1));
  auto gate = std::make_shared<const RequestGate>();
  gate->close("kill switch engaged: stop");
  LlmClient gated = client_;
  gated.gate = gate;

  for (bool streamed : {false, true}) {
    for (bool cancellable : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "streamed " << streamed << ", cancellable " << cancellable);
      bool queued_task_ran = false;
      bool refused_before_it = false;
      auto send = [&]() -> awaitable<Result<net::HttpResponse>> {
        // The runtime has one worker, so the posted task cannot run until this coroutine gives up
        // the thread. If it has not run when the send returns, the send never suspended to wait
        // for anything.
        boost::asio::post(co_await boost::asio::this_coro::executor,
                          [&queued_task_ran] { queued_task_ran = true; });
        std::string target = url();
        std::optional<Result<net::HttpResponse>> sent;
        if (streamed) {
          sent.emplace(co_await send_streaming_request(gated, target, body_, options_));
        } else {
          sent.emplace(co_await send_with_retries(gated, target, body_, "LLM text"));
        }
        // Read before anything else is awaited, since a later suspension would let the queued task
        // run and blur the answer.
        refused_before_it = !queued_task_ran;
        co_return std::move(*sent);
      };
      CancelSignal never;  // nobody cancels this caller
      auto call = [&]() -> awaitable<Result<net::HttpResponse>> {
        awaitable<Result<net::HttpResponse>> sending = send();
        if (!cancellable) co_return co_await std::move(sending);
        std::optional<Result<net::HttpResponse>> sent =
            co_await never.until_cancelled(std::move(sending));
        // Not expected to be reached. Its text differs from the gate's refusal, so the comparison
        // below would fail if it were.
        if (!sent) co_return std::unexpected(Error("cancelled"));
        co_return std::move(*sent);
      };
      Result<net::HttpResponse> refused = run_with_deadline(single_, call());
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().joined(),
                streamed ? "LLM text stream request failed: kill switch engaged: stop"
                         : "LLM text request failed: kill switch engaged: stop");
      EXPECT_TRUE(refused_before_it);
    }
  }

  // Its stop is not requested yet when the request is checked, and is once
  // the gate has refused it.
  LlmClient told = gated;
  // Shared through a pointer because the client is copied into the coroutine: every copy of the
  // callback has to advance the same count that the canceller watches.
  auto checks = std::make_shared<int>(0);
  // The old value is compared, so the first call says no (0 > 0) and every later one says yes (1 >
  // 0).
  told.stop_requested = [checks] { return (*checks)++ > 0; };
  CancelSignal signal;
  auto canceller = [&]() -> awaitable<void> {
    while (*checks < 2) co_await sleep_for(milliseconds(2));
    signal.cancel();
  };
  auto cancelled = [&]() -> awaitable<std::optional<Result<net::HttpResponse>>> {
    spawn(canceller(), "canceller");
    awaitable<Result<net::HttpResponse>> sending =
        send_with_retries(told, url(), body_, "LLM text");
    co_return co_await signal.until_cancelled(std::move(sending));
  };
  EXPECT_FALSE(run_with_deadline(single_, cancelled()).has_value());
  // One check before the request and one after the refusal. A third would mean that the call had
  // gone round again.
  EXPECT_EQ(*checks, 2);
  // Covers the whole test: neither the four refused calls above nor this cancelled one reached the
  // provider.
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace korvend::llm
