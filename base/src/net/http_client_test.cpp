// The libcurl transport against the scripted fake provider: what goes on the
// wire, streamed bodies, the total time limit, cancellation and proxies,
// driven blocking and from a coroutine.
#include "base/src/net/http_client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/src/async/test_support.hpp"
#include "base/src/net/async_send.hpp"
#include "tests/support/fake_provider.hpp"

namespace korvend::net {
namespace {

using korvend::testing::FakeAnswer;
using korvend::testing::FakeProvider;
using korvend::testing::StreamChunk;
using std::chrono::milliseconds;

// Values are given by position: total limit, then default headers. The connect limit stays zero,
// so connecting falls under the total limit.
std::shared_ptr<HttpClient> make_client(milliseconds timeout, HttpHeaders defaults = {}) {
  Result<std::shared_ptr<HttpClient>> client =
      HttpClient::create({std::chrono::nanoseconds(timeout), std::move(defaults)});
  // EXPECT lets the function go on after a failure, so the return below has to handle a missing
  // client.
  EXPECT_TRUE(client.has_value());
  return client ? *client : nullptr;
}

HttpRequest json_post(const std::string& url, const nlohmann::json& body) {
  HttpRequest request = client_post(url);
  set_json_body(request, body);
  return request;
}

// What the transport does holds whichever way a request is driven: blocking
// on the calling thread, or from a coroutine on its one-thread event loop.
using Sent = std::expected<HttpResponse, HttpError>;
using Driver = Sent (*)(const HttpClient&, const HttpRequest&, const BodyReader*);

// Passes no cancel token, which gives both drivers the same signature; cancellation has a test of
// its own below.
Sent send_blocking(const HttpClient& client, const HttpRequest& request, const BodyReader* reader) {
  return client.send(request, nullptr, reader);
}

Sent send_from_coroutine(const HttpClient& client, const HttpRequest& request,
                         const BodyReader* reader) {
  // Each call builds its own runtime and destroys it on return, so no event loop state carries
  // over from one request to the next.
  Runtime runtime({.workers = 1, .stream_workers = 1, .blocking_threads = 1});
  // The deadline belongs to the test helper and is separate from the request's own limit, which is
  // what the tests examine.
  return async_test::run_with_deadline(runtime, send_async(client, request, reader));
}

// Each TEST_P body runs once per driver, so an expectation here has to hold for blocking and
// coroutine use alike.
class TransportTest : public ::testing::TestWithParam<Driver> {
 protected:
  Sent send(const HttpClient& client, const HttpRequest& request,
            const BodyReader* reader = nullptr) {
    return GetParam()(client, request, reader);
  }
};

INSTANTIATE_TEST_SUITE_P(Drivers, TransportTest,
                         ::testing::Values(&send_blocking, &send_from_coroutine),
                         [](const ::testing::TestParamInfo<Driver>& info) {
                           // Names the two variants by comparing function pointers; a third driver
                           // would need a name of its own here, since test names must be unique.
                           return info.param == &send_blocking ? "Blocking" : "Coroutine";
                         });

TEST(HttpClientTest, SendsDefaultHeadersAndCompactJson) {
  FakeProvider fake;
  // A status other than 200 shows that the code is taken from the answer, and the mixed-case name
  // is looked up in lower case further down.
  fake.enqueue("/echo", FakeAnswer::json(201, {{"ok", true}}).with_header("X-Trace", "t1"));
  auto client = make_client(milliseconds(10000), {{"Authorization", "Bearer a"},
                                                  {"anthropic-version", "2024-10-22"},
                                                  {"x-replaced", "default"}});
  // The keys are given as b, a but expected as a, b, because nlohmann's default object type sorts
  // them. 1.0 keeps its fraction and "é" goes out as UTF-8, not as an escape.
  HttpRequest request = json_post(fake.base_url() + "/echo?q=1", {{"b", 1.0}, {"a", "é"}});
  // Differs from the default "x-replaced" only in case, so the default is replaced only if names
  // are compared without regard to case.
  request.headers.emplace_back("X-Replaced", "mine");

  auto response = client->send(request);
  ASSERT_TRUE(response.has_value()) << response.error().error.message();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, R"({"ok":true})");
  EXPECT_EQ(find_header(response->headers, "x-trace"), "t1");
  EXPECT_FALSE(response->body_error);

  std::vector<testing::ReceivedRequest> got = fake.requests();
  // ASSERT, not EXPECT: indexing got[0] below would be undefined on an empty vector.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/echo?q=1");
  EXPECT_EQ(got[0].body, R"({"a":"é","b":1.0})");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_EQ(got[0].header("authorization"), "Bearer a");
  EXPECT_EQ(got[0].header("anthropic-version"), "2024-10-22");
  EXPECT_EQ(got[0].header("x-replaced"), "mine");
  EXPECT_EQ(got[0].header("user-agent"), std::nullopt);
  // libcurl can add this header to POSTs by itself; the bare "Expect:" entry in start holds it
  // back.
  EXPECT_EQ(got[0].header("expect"), std::nullopt);
}

// Two requests to one path: the first names its own type before the JSON body is set, the second
// has a body and no type at all.
TEST(HttpClientTest, KeepsAnExplicitContentTypeAndSendsNoFormTypeWithout) {
  FakeProvider fake;
  fake.set_default("/x", FakeAnswer::text(200, "ok"));
  auto client = make_client(milliseconds(10000));
  HttpRequest typed = client_post(fake.base_url() + "/x");
  // Added before set_json_body, which then finds it under "content-type" and leaves it alone.
  typed.headers.emplace_back("Content-Type", "application/vnd.test+json");
  set_json_body(typed, nlohmann::json::object());
  HttpRequest bare = client_post(fake.base_url() + "/x");
  bare.body = "raw";
  ASSERT_TRUE(client->send(typed).has_value());
  ASSERT_TRUE(client->send(bare).has_value());
  auto got = fake.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header("content-type"), "application/vnd.test+json");
  EXPECT_EQ(got[0].body, "{}");
  // libcurl would send a form type for a POST without one; start suppresses it, so no such header
  // may arrive.
  EXPECT_EQ(got[1].header("content-type"), std::nullopt);
  EXPECT_EQ(got[1].body, "raw");
}

// The answer comes in three pieces 50 ms apart, and the reader decides to stream by looking at the
// head.
TEST_P(TransportTest, StreamsChunksAsTheyArrive) {
  FakeProvider fake;
  FakeAnswer answer;
  answer.headers = {{"content-type", "text/event-stream"}};
  answer.chunks = std::vector<StreamChunk>{{milliseconds(0), "data: 1\n\n"},
                                           {milliseconds(50), "data: 2\n\n"},
                                           {milliseconds(50), "end"}};
  fake.enqueue("/s", std::move(answer));
  auto client = make_client(milliseconds(10000));

  std::string streamed;
  int head_status = 0;
  BodyReader reader{[&](int status, const HttpHeaders& headers) {
                      head_status = status;
                      // Streams only if the content type had been parsed when stream_if was
                      // called, so this also checks that the complete headers are passed.
                      return find_header(headers, "content-type") == "text/event-stream";
                    },
                    [&](std::string_view chunk) {
                      // Only the joined text is compared later, since the network may split or
                      // merge the pieces.
                      streamed.append(chunk);
                      return true;
                    }};
  auto response = send(*client, json_post(fake.base_url() + "/s", {}), &reader);
  ASSERT_TRUE(response.has_value()) << response.error().error.message();
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(streamed, "data: 1\n\ndata: 2\n\nend");
  // Streamed bytes bypass the buffer, so the response's body stays empty.
  EXPECT_EQ(response->body, "");
  EXPECT_FALSE(response->body_error);
}

// Bodies far larger than a socket's buffers go out and come back whole,
// buffered and streamed.
TEST_P(TransportTest, LargeBodiesCrossWhole) {
  std::string sent_text(3 << 20, 'q');
  // A mark every 997 bytes breaks up the uniform text, so a lost or shifted piece shows up. The
  // letter comes from the position: 997 % 26 is 9, which gives 'j', and 1994 gives 's'.
  for (size_t i = 0; i < sent_text.size(); i += 997) sent_text[i] = static_cast<char>('a' + i % 26);
  // 5 << 20 is 5242880 bytes, well under the 64 MiB limit, so the buffered run must end without a
  // body error.
  std::string answer_text(5 << 20, 'z');
  for (size_t i = 0; i < answer_text.size(); i += 991)
    answer_text[i] = static_cast<char>('A' + i % 26);
  FakeProvider fake;
  fake.set_default("/big", FakeAnswer::text(200, answer_text));
  auto client = make_client(milliseconds(60000));
  HttpRequest request = json_post(fake.base_url() + "/big", {{"text", sent_text}});

  auto buffered = send(*client, request);
  ASSERT_TRUE(buffered.has_value()) << buffered.error().error.message();
  EXPECT_FALSE(buffered->body_error);
  // Compares inside EXPECT_TRUE and prints the size, because EXPECT_EQ would dump megabytes of
  // text on a failure.
  EXPECT_TRUE(buffered->body == answer_text) << buffered->body.size();

  std::string streamed;
  BodyReader reader{[](int, const HttpHeaders&) { return true; },
                    [&](std::string_view chunk) {
                      streamed.append(chunk);
                      return true;
                    }};
  // Sends the same request object again, which works because send takes it as const and leaves its
  // body in place.
  auto read = send(*client, request, &reader);
  ASSERT_TRUE(read.has_value()) << read.error().error.message();
  EXPECT_FALSE(read->body_error);
  EXPECT_TRUE(streamed == answer_text) << streamed.size();

  std::vector<korvend::testing::ReceivedRequest> received = fake.requests_to("/big");
  // One request came from the buffered run and one from the streamed run; both must carry the full
  // body of more than 3 MiB.
  ASSERT_EQ(received.size(), 2u);
  for (const auto& r : received) EXPECT_TRUE(r.body == request.body) << r.body.size();
}

TEST_P(TransportTest, ReaderCanStopTheBody) {
  FakeProvider fake;
  FakeAnswer answer;
  // The reader refuses the first piece, so the second, due 5 seconds later, is not needed for the
  // result.
  answer.chunks =
      std::vector<StreamChunk>{{milliseconds(0), "first"}, {milliseconds(5000), "never read"}};
  fake.enqueue("/s", std::move(answer));
  auto client = make_client(milliseconds(20000));
  BodyReader reader{[](int, const HttpHeaders&) { return true; },
                    [](std::string_view) { return false; }};
  auto response = send(*client, json_post(fake.base_url() + "/s", {}), &reader);
  // The head had arrived before the reader said no, so this is a response with a body error and
  // not an HttpError.
  ASSERT_TRUE(response.has_value());
  ASSERT_TRUE(response->body_error);
  EXPECT_EQ(response->body_error->message(), "the reader stopped reading the body");
}

// An exception out of the reader must not unwind through libcurl: it ends
// the transfer as a body error, and the client goes on serving.
TEST_P(TransportTest, AThrowingReaderEndsOnlyItsTransfer) {
  FakeProvider fake;
  fake.set_default("/s", FakeAnswer::text(200, "body"));
  auto client = make_client(milliseconds(10000));
  // Helper for the two readers below. Both still need a return after calling it, because the
  // compiler cannot tell that it never returns.
  auto throws = [](const char* what) { throw std::runtime_error(what); };
  // The first reader throws while deciding about the head, the second while taking a chunk, so the
  // failure goes through the header callback in one case and the body callback in the other.
  std::vector<BodyReader> readers = {{[&](int, const HttpHeaders&) -> bool {
                                        throws("head refused");
                                        return true;
                                      },
                                      [](std::string_view) { return true; }},
                                     {[](int, const HttpHeaders&) { return true; },
                                      [&](std::string_view) -> bool {
                                        throws("chunk refused");
                                        return true;
                                      }}};
  std::vector<std::string> expected = {"reading the answer failed: head refused",
                                       "reading the answer failed: chunk refused"};
  for (size_t i = 0; i < readers.size(); ++i) {
    auto response = send(*client, json_post(fake.base_url() + "/s", {}), &readers[i]);
    // Holds for the throwing stream_if as well, because the head is marked complete before
    // stream_if is called.
    ASSERT_TRUE(response.has_value()) << response.error().error.message();
    ASSERT_TRUE(response->body_error);
    EXPECT_EQ(response->body_error->message(), expected[i]);
  }
  // Uses the same client without a reader, to show that a stopped transfer leaves nothing behind
  // that disturbs the next one.
  auto plain = send(*client, json_post(fake.base_url() + "/s", {}));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->body, "body");
}

TEST_P(TransportTest, TimeLimitCoversTheWholeStreamedBody) {
  FakeProvider fake;
  FakeAnswer answer;
  // The optional has to hold a vector before the loop can push through it.
  answer.chunks = std::vector<StreamChunk>{};
  // 40 pieces at 100 ms each take about 4 seconds, ten times the client's limit of 400 ms.
  for (int i = 0; i < 40; ++i) answer.chunks->push_back({milliseconds(100), "tick\n"});
  fake.enqueue("/slow", std::move(answer));
  // The head arrives at once; the body takes far longer than the limit.
  auto client = make_client(milliseconds(400));
  std::string streamed;
  BodyReader reader{[](int, const HttpHeaders&) { return true; },
                    [&](std::string_view chunk) {
                      streamed.append(chunk);
                      return true;
                    }};
  auto response = send(*client, json_post(fake.base_url() + "/slow", {}), &reader);
  ASSERT_TRUE(response.has_value());
  ASSERT_TRUE(response->body_error);
  EXPECT_NE(response->body_error->message().find("timed out"), std::string::npos)
      << response->body_error->message();
  EXPECT_TRUE(response->body_timed_out);
  // The complete body would be 40 times the 5 bytes of "tick\n", 200 in all; fewer shows that the
  // limit cut it short.
  EXPECT_LT(streamed.size(), 40u * 5);
}

// The client allows 300 ms. The first request lifts that limit and the second lowers it to 100 ms.
TEST_P(TransportTest, ARequestsOwnLimitReplacesTheClients) {
  FakeProvider fake;
  fake.enqueue("/late", FakeAnswer::text(200, "late").after(milliseconds(600)));
  fake.enqueue("/late", FakeAnswer::text(200, "late").after(milliseconds(3000)));
  Result<std::shared_ptr<HttpClient>> client =
      HttpClient::create({.total_timeout = milliseconds(300),
                          .default_headers = {},
                          .connect_timeout = milliseconds(10000)});
  ASSERT_TRUE(client.has_value());

  HttpRequest unlimited = json_post(fake.base_url() + "/late", {});
  // Zero is a limit that has been set and means none; leaving timeout empty would apply the
  // client's 300 ms instead.
  unlimited.timeout = std::chrono::nanoseconds(0);
  // The answer takes 600 ms, twice the client's limit, so it can arrive only if the request's own
  // setting is used.
  auto waited = send(**client, unlimited);
  ASSERT_TRUE(waited.has_value()) << waited.error().error.message();
  EXPECT_EQ(waited->body, "late");

  HttpRequest shorter = json_post(fake.base_url() + "/late", {});
  shorter.timeout = milliseconds(100);
  auto cut = send(**client, shorter);
  ASSERT_FALSE(cut.has_value());
  // The time ran out before any head arrived, so the result is an error and not a response with
  // body_timed_out.
  EXPECT_EQ(cut.error().kind, TransportFailure::kTimeout);
}

// Goes through the error kinds in turn: time limit, refused connection, unusable URL and invalid
// header.
TEST_P(TransportTest, FailuresBeforeTheHeadAreClassified) {
  FakeProvider fake;
  fake.enqueue("/late", FakeAnswer::text(200, "late").after(milliseconds(3000)));
  auto client = make_client(milliseconds(300));

  auto late = send(*client, json_post(fake.base_url() + "/late", {}));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, TransportFailure::kTimeout);

  // Relies on nothing listening on port 1 of the local machine, so the connection is refused at
  // once instead of running into the limit.
  auto refused = send(*client, json_post("http://127.0.0.1:1/x", {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, TransportFailure::kConnect);
  EXPECT_NE(refused.error().error.message().find("http://127.0.0.1:1/x"), std::string::npos);

  // The first and third have no scheme and fail to parse, the second has a scheme other than http
  // or https, and the last has no host.
  for (std::string url : {"not a url", "ftp://127.0.0.1/x", "/relative", "http://"}) {
    HttpRequest bad = json_post(url, {});
    // The error is recorded when the request is built; sending it afterwards reports kOther.
    ASSERT_TRUE(bad.invalid.has_value()) << url;
    auto sent = send(*client, bad);
    ASSERT_FALSE(sent.has_value()) << url;
    EXPECT_EQ(sent.error().kind, TransportFailure::kOther) << url;
  }

  HttpRequest injected = json_post(fake.base_url() + "/late", {});
  // Sent as it is, the CR LF would end this header and start a second one. The value is refused as
  // a whole, not shortened or escaped.
  injected.headers.emplace_back("X-Evil", "a\r\nX-Injected: 1");
  auto refused_header = send(*client, injected);
  ASSERT_FALSE(refused_header.has_value());
  EXPECT_EQ(refused_header.error().error.message(), "invalid value for header `X-Evil`");
}

// The connection closes after "partial", before the body is complete. The status is known by then,
// so the break is reported inside the response.
TEST_P(TransportTest, BrokenBodyAfterTheHeadIsABodyError) {
  FakeProvider fake;
  FakeAnswer answer;
  answer.chunks = std::vector<StreamChunk>{{milliseconds(0), "partial"}};
  answer.close_mid_stream = true;
  fake.enqueue("/cut", std::move(answer));
  auto client = make_client(milliseconds(10000));
  auto response = send(*client, json_post(fake.base_url() + "/cut", {}));
  ASSERT_TRUE(response.has_value()) << response.error().error.message();
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(response->body_error);
  // Tells a broken connection from an expired limit, which would set both body_error and this
  // flag.
  EXPECT_FALSE(response->body_timed_out);
}

TEST(HttpClientTest, CancellationStopsATransferPromptly) {
  FakeProvider fake;
  fake.enqueue("/hang", FakeAnswer::text(200, "x").after(milliseconds(60000)));
  // The answer is due after 60 seconds and the limit is 120, so neither can end the transfer
  // before the cancellation does.
  auto client = make_client(milliseconds(120000));
  CancelToken cancel;
  std::thread canceller([&] {
    // Waits until the request has reached the provider, so the token fires during the transfer and
    // not before send begins.
    fake.wait_for_requests(1, milliseconds(10000));
    cancel.cancel();
  });
  // The temporary request lives until the end of this full expression, so the pointer the exchange
  // keeps to it stays valid throughout send.
  auto sent = client->send(json_post(fake.base_url() + "/hang", {}), &cancel);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // not yet joined would terminate the program.
  canceller.join();
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, TransportFailure::kCancelled);

  // A cancelled token refuses further sends at once.
  auto again = client->send(json_post(fake.base_url() + "/hang", {}), &cancel);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, TransportFailure::kCancelled);
  // Still one request: the second send saw the cancelled token before adding its handle, so the
  // provider never heard of it.
  EXPECT_EQ(fake.requests().size(), 1u);
}

// The variables are set in both spellings and the no_proxy exceptions removed, so nothing in the
// environment would exempt the local address from the proxy.
TEST(HttpClientTest, ProxyEnvironmentIsIgnored) {
  // A proxy that does not exist: any use of it would fail the request.
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::setenv(name, "http://127.0.0.1:1", 1);
  }
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  FakeProvider fake;
  fake.enqueue("/p", FakeAnswer::text(200, "direct"));
  auto client = make_client(milliseconds(10000));
  auto response = client->send(json_post(fake.base_url() + "/p", {}));
  // Through the proxy named above the connection would be refused, so an answer means that the
  // request went direct.
  ASSERT_TRUE(response.has_value()) << response.error().error.message();
  EXPECT_EQ(response->body, "direct");
  EXPECT_EQ(fake.requests_to("/p").size(), 1u);
}

// Six threads are more than the four idle slots a client keeps, so slots beyond the pool's size
// can be created and dropped while others are reused.
TEST(HttpClientTest, ConcurrentRequestsShareOneClient) {
  FakeProvider fake;
  fake.set_default("/c", FakeAnswer::text(200, "ok").after(milliseconds(20)));
  auto client = make_client(milliseconds(10000));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto r = client->send(json_post(fake.base_url() + "/c", {{"i", i}}));
        // The threads only count successes, through an atomic; the expectations are checked on the
        // main thread after the joins.
        if (r && r->body == "ok") ++ok;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Six threads with five requests each make 30, and the next line checks that the provider saw
  // the same number.
  EXPECT_EQ(ok.load(), 30);
  EXPECT_EQ(fake.requests_to("/c").size(), 30u);
}

TEST(HttpClientTest, RefusesInvalidDefaultHeaders) {
  // The line feed makes the value invalid. Default headers are checked when the client is created,
  // so the mistake shows up before any request is sent.
  auto bad = HttpClient::create({std::chrono::seconds(1), {{"x-api-key", "a\nb"}}});
  ASSERT_FALSE(bad.has_value());
  // A space is not a token character, so the name is refused although its value is fine.
  auto bad_name = HttpClient::create({std::chrono::seconds(1), {{"bad name", "v"}}});
  ASSERT_FALSE(bad_name.has_value());
}

}  // namespace
}  // namespace korvend::net
