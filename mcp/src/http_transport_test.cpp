// The MCP client over HTTP against the scripted MCP server: the exchange of
// an operation with and without session ids, headers, event-stream answers
// and every failure text.
#include "mcp/src/http_transport.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>

#include "base/src/async/test_support.hpp"
#include "base/src/ids.hpp"
#include "mcp/src/limits.hpp"
#include "tests/support/fake_mcp_server.hpp"

namespace korvend::mcp {
namespace {

using korvend::testing::FakeAnswer;
using korvend::testing::FakeMcpServer;
using korvend::testing::kRequestId;
using korvend::testing::mcp_event_stream;
using korvend::testing::mcp_json_answer;
using korvend::testing::StreamChunk;
using Json = nlohmann::json;
using std::chrono::milliseconds;

// The expected error texts below spell this name out between backticks, so a change here has to be
// repeated in each of those strings.
constexpr char kName[] = "P / s";

// Runs the client's coroutines to their end from plain test bodies: each helper starts one
// operation on the fixture's runtime and hands back its Result. The tests script answers on a
// FakeMcpServer of their own, drive a client through list or call, and then compare either the
// Result or the requests the server recorded.
class McpHttpTest : public ::testing::Test {
 protected:
  // `bearer_env` is the name of an environment variable, not the token itself. The tests set the
  // variable before they call this, because post only reads a token that the client already holds.
  McpClient client(const std::string& url, McpLimits limits = {},
                   std::optional<std::string> bearer_env = std::nullopt) {
    return mcp_client(kName, McpHttpServer{url, std::move(bearer_env)}, limits);
  }
  Result<std::vector<McpTool>> list(McpClient& c) {
    return async_test::run_with_deadline(runtime_, mcp_list_tools(c));
  }
  // The tool is "echo" in every call, so tests script the answer under "tools/call" and vary only
  // the arguments. Without a sink the notifications of a stream have no receiver.
  Result<McpToolCallResult> call(McpClient& c, Json arguments, NotificationSink sink = nullptr) {
    return async_test::run_with_deadline(
        runtime_, mcp_call_tool(c, "echo", std::move(arguments), std::move(sink)));
  }
  // Takes a Result of any value type. A success becomes a text of its own, so that a comparison
  // with an expected failure prints a readable mismatch instead of reading an error that is not
  // there.
  static std::string error_of(const auto& result) {
    return result ? std::string("(success)") : result.error().message();
  }

  // GoogleTest builds a new fixture for each test, so no runtime is shared between tests. Clients
  // are locals of the test bodies and are gone before it is destroyed.
  Runtime runtime_;
};

// Follows a session id through the exchange: the initialize answer brings it, the notification
// carries it back, the client stores it, and the listing reads it from the client.
TEST_F(McpHttpTest, AnOperationWithASessionIdInitializesOnceAndNotifies) {
  FakeMcpServer server;
  McpClient c = client(server.url());
  Result<std::vector<McpTool>> tools = list(c);
  ASSERT_TRUE(tools) << tools.error().report();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0].name, "echo");
  // A single initialize shows that the id was stored: mcp_http_request would post another one
  // before "tools/list" if the client held none.
  EXPECT_EQ(server.methods(),
            (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list"}));
  auto requests = server.requests();
  // The initialize is posted without an id, since it is the answer to it that brings one.
  EXPECT_EQ(requests[0].header("mcp-session-id"), std::nullopt);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("accept"), "application/json, text/event-stream");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("authorization"), std::nullopt);
  }
  // This id comes straight from the initialize answer's header. The client stores it only after
  // the server has accepted the notification, so a refused notification leaves nothing behind from
  // this handshake.
  EXPECT_EQ(requests[1].header("mcp-session-id"), "session-1");
  // Comparing the whole message also shows that it has no "id" member, which is what makes it a
  // notification in JSON-RPC.
  EXPECT_EQ(requests[1].json(),
            Json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_EQ(requests[2].header("mcp-session-id"), "session-1");
  EXPECT_EQ(requests[0].json()["params"]["clientInfo"]["name"], "qz");
  // Absent params are left out of the message rather than sent as null.
  EXPECT_FALSE(requests[2].json().contains("params"));
}

// With no id to store, mcp_http_request finds the client empty each time and initializes again
// right before the request.
TEST_F(McpHttpTest, WithoutASessionIdEveryRequestIsPrecededByAnInitialize) {
  FakeMcpServer::Options options;
  options.session_ids = false;
  FakeMcpServer server(options);
  // An empty session id header counts as none.
  FakeAnswer empty_id = korvend::testing::mcp_result_answer(kRequestId, Json::object());
  // The scripted answer serves the first initialize only; the second gets the server's usual
  // answer without the header. Had the empty text been kept as an id, the second initialize would
  // be missing and the listing would carry an empty header.
  empty_id.headers.emplace_back("Mcp-Session-Id", "");
  server.enqueue("initialize", std::move(empty_id));
  McpClient c = client(server.url());
  ASSERT_TRUE(list(c));
  // No "notifications/initialized" appears because mcp_http_initialize returns before posting it
  // when there is no session id.
  EXPECT_EQ(server.methods(), (std::vector<std::string>{"initialize", "initialize", "tools/list"}));
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.header("mcp-session-id"), std::nullopt);
  }
}

TEST_F(McpHttpTest, BearerTokenComesTrimmedFromTheEnvironment) {
  FakeMcpServer server;
  // The expected header is the full value, or nullopt when none may be sent: " tok-1\n" loses its
  // outer whitespace, while a blank value counts like an unset variable instead of giving a bare
  // "Bearer ".
  const struct {
    const char* value;  // nullptr: unset
    std::optional<std::string> header;
  } cases[] = {{" tok-1\n", "Bearer tok-1"}, {"   ", std::nullopt}, {nullptr, std::nullopt}};
  for (const auto& c : cases) {
    if (c.value != nullptr) {
      ::setenv("KORVEND_TEST_MCP_TOKEN", c.value, 1);
    } else {
      ::unsetenv("KORVEND_TEST_MCP_TOKEN");
    }
    // A new client each round picks up the variable's present value and starts without a session,
    // so the handshake is checked along with the listing.
    McpClient with_env = client(server.url(), {}, "KORVEND_TEST_MCP_TOKEN");
    // The server outlives the rounds and keeps its record, so only requests from this index on
    // belong to the present client.
    size_t before = server.requests().size();
    ASSERT_TRUE(list(with_env));
    auto requests = server.requests();
    for (size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].header("authorization"), c.header) << (c.value ? c.value : "unset");
    }
  }
  ::unsetenv("KORVEND_TEST_MCP_TOKEN");
}

// Covers how a tool call's answer becomes a result: which message of a stream counts, what reaches
// the sink, and how the tool's own failure differs from a failed call.
TEST_F(McpHttpTest, ToolCallsAnsweredAsEventStreams) {
  FakeMcpServer server;
  McpClient c = client(server.url());
  Result<McpToolCallResult> plain = call(c, {{"message", "hi"}});
  ASSERT_TRUE(plain) << plain.error().report();
  EXPECT_EQ(plain->result, Json::parse(R"({"content":[{"text":"Echo: hi","type":"text"}]})"));
  EXPECT_FALSE(plain->is_error);

  // A notification, then two finals: the last one wins; a final with
  // another id than the request's answers no request and is dropped. A
  // charset parameter still means a stream.
  FakeAnswer streamed = mcp_event_stream(
      {{{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"data", 1}}}},
       {{"jsonrpc", "2.0"}, {"id", kRequestId}, {"result", {{"content", "first"}}}},
       {{"jsonrpc", "2.0"}, {"id", kRequestId}, {"result", {{"content", "last"}, {"isError", 1}}}},
       {{"jsonrpc", "2.0"}, {"id", "other"}, {"result", {{"content", "stray"}}}}});
  // Relies on the content type being the first header of the scripted answer; only its value is
  // replaced.
  streamed.headers[0].second = "text/event-stream; charset=utf-8";
  server.enqueue("tools/call", std::move(streamed));
  // The sink may be called on a thread other than the test's, hence the lock. The checks after the
  // call read `notes` without it, since the operation has ended by then.
  std::mutex mutex;
  std::vector<Json> notes;
  Result<McpToolCallResult> last = call(c, {{"message", "hi"}}, [&](const Json& note) {
    std::lock_guard<std::mutex> lock(mutex);
    notes.push_back(note);
  });
  ASSERT_TRUE(last) << last.error().report();
  EXPECT_EQ(last->result, Json::parse(R"({"content":"last","isError":1})"));
  // "isError" is the number 1 here, not the boolean true, so it does not mark the result as
  // failed, although the raw result keeps it unchanged.
  EXPECT_FALSE(last->is_error);
  // Neither the superseded final nor the stray one is passed to the sink as a notification.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["params"]["data"], 1);

  // The stream ends in good order but held only a notification, which cannot stand in for an
  // answer.
  server.enqueue("tools/call", mcp_event_stream({{{"jsonrpc", "2.0"}, {"method", "m"}}}));
  EXPECT_EQ(error_of(call(c, {{"message", "hi"}})),
            "MCP SSE stream for `P / s` ended without a final JSON-RPC response");

  server.enqueue(
      "tools/call",
      mcp_json_answer({{"jsonrpc", "2.0"}, {"id", kRequestId}, {"result", {{"isError", true}}}}));
  // A tool that reports its own failure still gives a successful Result; callers have to look at
  // is_error as well.
  Result<McpToolCallResult> failed = call(c, {{"message", "hi"}});
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->is_error);
}

// Each call sends a progress token of its own in "params._meta" (the rest
// of the request as before) and gets the progress notifications that carry
// it; a server's notification for a token the call did not send is
// dropped.
TEST_F(McpHttpTest, ACallReceivesTheProgressOfItsOwnToken) {
  FakeMcpServer server;
  McpClient c = client(server.url());
  const Json result = {{"content", {{{"type", "text"}, {"text", "done"}}}}};
  std::mutex mutex;
  std::vector<Json> notes;
  auto sink = [&](const Json& note) {
    std::lock_guard<std::mutex> lock(mutex);
    notes.push_back(note);
  };
  // The scripted params hold no token, as the test cannot know it beforehand. The server adds the
  // one it received, which the checks on `notes` below confirm.
  server.enqueue_call_with_progress({{{"progress", 1}, {"total", 2}}, {{"message", "halfway"}}},
                                    result);
  Result<McpToolCallResult> called = call(c, {{"message", "hi"}}, sink);
  ASSERT_TRUE(called) << called.error().report();
  EXPECT_EQ(called->result, result);

  std::vector<korvend::testing::ReceivedRequest> requests = server.requests();
  ASSERT_EQ(server.methods().back(), "tools/call");
  const Json sent = requests.back().json();
  const std::string token = sent["params"]["_meta"]["progressToken"];
  EXPECT_TRUE(is_uuid(token)) << token;
  // Compares the exact text, which depends on nlohmann::json writing object keys in sorted order:
  // "_meta" comes before "arguments" because '_' sorts before 'a'. The id and the token differ per
  // call and are therefore taken from the request itself.
  EXPECT_EQ(requests.back().body, R"({"id":")" + sent["id"].get<std::string>() +
                                      R"(","jsonrpc":"2.0","method":"tools/call","params":)"
                                      R"({"_meta":{"progressToken":")" +
                                      token + R"("},"arguments":{"message":"hi"},"name":"echo"}})");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0],
            Json({{"jsonrpc", "2.0"},
                  {"method", "notifications/progress"},
                  {"params", {{"progress", 1}, {"total", 2}, {"progressToken", token}}}}));
  EXPECT_EQ(notes[1]["params"], Json({{"message", "halfway"}, {"progressToken", token}}));

  // The next call has a token of its own; progress for the earlier one, or
  // without a token, is not its progress.
  notes.clear();
  // `token` still belongs to the first call, so the first notification is stale and the second has
  // no token at all. The final message after them must still be accepted.
  server.enqueue("tools/call",
                 mcp_event_stream({{{"jsonrpc", "2.0"},
                                    {"method", "notifications/progress"},
                                    {"params", {{"progress", 1}, {"progressToken", token}}}},
                                   {{"jsonrpc", "2.0"},
                                    {"method", "notifications/progress"},
                                    {"params", {{"progress", 2}}}},
                                   {{"jsonrpc", "2.0"}, {"id", kRequestId}, {"result", result}}}));
  ASSERT_TRUE(call(c, {{"message", "hi"}}, sink));
  EXPECT_NE(server.requests().back().json()["params"]["_meta"]["progressToken"], token);
  EXPECT_TRUE(notes.empty()) << Json(notes);
  // Other requests carry no token.
  for (const auto& request : server.requests()) {
    if (request.json()["method"] != "tools/call") {
      EXPECT_EQ(request.body.find("progressToken"), std::string::npos) << request.body;
    }
  }
}

// The arguments are checked on the client's side, but only after the handshake, so a caller with
// bad arguments has already caused traffic.
TEST_F(McpHttpTest, ArgumentsThatAreNoObjectAreRefusedAfterTheServerIsReady) {
  FakeMcpServer server;
  McpClient c = client(server.url());
  for (const Json& arguments : {Json(nullptr), Json::array({1})}) {
    EXPECT_EQ(error_of(call(c, arguments)), "MCP tools/call arguments must be an object");
  }
  // Each of the two refused calls made a handshake, and no "tools/call" was posted.
  EXPECT_EQ(server.methods(),
            (std::vector<std::string>{"initialize", "notifications/initialized", "initialize",
                                      "notifications/initialized"}));
}

TEST_F(McpHttpTest, FailedAnswers) {
  // One scripted answer per case, with the exact text the caller sees. The wording depends on
  // which of the three messages failed. For the latin1 body, the byte E9 must come out as the
  // UTF-8 pair C3 A9, so the declared charset is honoured.
  const struct {
    std::string method;  // the request whose answer is scripted
    FakeAnswer answer;
    std::string error;
  } cases[] = {
      {"tools/list", FakeAnswer::text(404, "no such endpoint"),
       "MCP HTTP request returned 404 Not Found: no such endpoint"},
      {"tools/list", FakeAnswer::text(302, "").with_header("Location", "http://127.0.0.1:1/"),
       "MCP HTTP request returned 302 Found: "},
      {"tools/list", FakeAnswer::text(200, "not json", "application/json"),
       "MCP HTTP response was not JSON for `P / s`"},
      {"tools/list",
       mcp_json_answer({{"jsonrpc", "2.0"}, {"id", kRequestId}, {"result", {{"tools", 1}}}}),
       "MCP tools/list result.tools must be an array"},
      {"tools/list", mcp_json_answer({{"id", 1}, {"result", {{"tools", Json::array()}}}}),
       "MCP response must be JSON-RPC 2.0"},
      {"initialize", FakeAnswer::text(500, "caf\xE9", "text/plain; charset=latin1"),
       "MCP HTTP initialize returned 500 Internal Server Error: caf\xC3\xA9"},
      {"initialize", FakeAnswer::text(200, "{", "application/json"),
       "MCP HTTP initialize response was not JSON for `P / s`"},
      {"notifications/initialized", FakeAnswer::text(400, "Bad Request: no session"),
       "MCP HTTP initialized notification returned 400 Bad Request: Bad Request: no session"},
  };
  // A new server and client per case keep a stored session or an unused scripted answer from
  // leaking into the next one. Messages other than the scripted one get the server's usual
  // answers, so the handshake reaches the step under test.
  for (const auto& c : cases) {
    FakeMcpServer server;
    server.enqueue(c.method, c.answer);
    McpClient mc = client(server.url());
    EXPECT_EQ(error_of(list(mc)), c.error) << c.method;
  }
}

// A 404 to a request is reported like any other status and does not make the client drop its
// session.
TEST_F(McpHttpTest, AFailedRequestKeepsTheSessionId) {
  FakeMcpServer server;
  server.enqueue("tools/list", FakeAnswer::text(404, "gone"));
  McpClient c = client(server.url());
  ASSERT_FALSE(list(c));
  // Calls mcp_request directly, so the recorded methods show whether the transport itself would
  // initialize again. It does so only when the client holds no id.
  Result<Json> again =
      async_test::run_with_deadline(runtime_, mcp_request(c, "tools/list", std::nullopt));
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_EQ(server.methods(), (std::vector<std::string>{"initialize", "notifications/initialized",
                                                        "tools/list", "tools/list"}));
  EXPECT_EQ(server.requests().back().header("mcp-session-id"), "session-1");
}

TEST_F(McpHttpTest, NothingIsSentForABadUrlOrToken) {
  FakeMcpServer server;
  ::setenv("KORVEND_TEST_MCP_TOKEN", "a\nb", 1);
  // The clients are built while the variable is set. Trimming cannot remove the line break inside
  // "a\nb", and a header value may not contain one, so that request must fail before it is sent.
  const struct {
    McpClient client;
  } cases[] = {
      {client("not a url")},
      {client("ftp://127.0.0.1/mcp")},
      {client(server.url(), {}, "KORVEND_TEST_MCP_TOKEN")},
  };
  // The failure names its cause in its own text too.
  auto expect_failed_for = [&](McpClient mc, const std::string& cause) {
    Result<std::vector<McpTool>> listed = list(mc);
    ASSERT_FALSE(listed);
    // Ends only the lambda when it fails, not the whole test; it keeps the next lines from
    // dereferencing a null cause.
    ASSERT_NE(listed.error().cause(), nullptr);
    EXPECT_EQ(listed.error().message(),
              "MCP HTTP initialize failed for `P / s`: " + listed.error().cause()->message());
    EXPECT_NE(listed.error().message().find(cause), std::string::npos) << listed.error().message();
  };
  // An empty cause is found in any text, so these cases check only the prefix and the link to the
  // cause.
  for (const auto& c : cases) expect_failed_for(c.client, "");
  ::unsetenv("KORVEND_TEST_MCP_TOKEN");
  // Has to come before the next check, and matters most for the bad token, the one case whose URL
  // really points at this server.
  EXPECT_TRUE(server.requests().empty());
  // This URL is well formed, so the request is attempted and fails at the connection. Nothing is
  // expected to listen on port 1.
  expect_failed_for(client("http://127.0.0.1:1/mcp"), "request to http://127.0.0.1:1/mcp failed: ");
}

// The limits are shortened here; the daemon's are 30 s and 300 s. A short
// limit only meets an answer that takes far longer: the handshake before it,
// and a stream that must end in time, have the long limits, so a slow
// machine cannot turn them into time-outs.
TEST_F(McpHttpTest, TimeLimits) {
  // The short limits differ on purpose: 300 ms up to a tool call's head and 2 s for its stream, so
  // the error text reveals which of them was in force.
  McpLimits limits;
  limits.request = milliseconds(300);
  limits.tool_call = milliseconds(300);
  limits.event_stream = milliseconds(2000);
  FakeMcpServer server;
  // A client whose session was made under the daemon's limits, then given
  // `shortened`.
  auto initialized = [&](McpLimits shortened) {
    McpClient c = client(server.url());
    Result<std::optional<Json>> ready =
        async_test::run_with_deadline(runtime_, mcp_ensure_ready(c));
    EXPECT_TRUE(ready) << ready.error().report();
    // Changing the limits afterwards works because post reads them from the client anew for each
    // exchange.
    c.limits = shortened;
    return c;
  };

  // The delay holds back the head too. With no head seen, the failure comes from failed_error with
  // its cause, not from the reader's "timed out" text.
  server.enqueue("tools/list",
                 FakeAnswer::text(200, "{}", "application/json").after(milliseconds(2000)));
  McpClient slow_list = initialized(limits);
  EXPECT_TRUE(error_of(list(slow_list)).starts_with("MCP HTTP request failed for `P / s`: "));

  // A tool call has no request timeout; the separate TransferDeadline has to stop it at 300 ms.
  // The text is the same as for the listing above.
  server.enqueue("tools/call",
                 FakeAnswer::text(200, "{}", "application/json").after(milliseconds(2000)));
  McpClient slow_head = initialized(limits);
  EXPECT_TRUE(error_of(call(slow_head, Json::object()))
                  .starts_with("MCP HTTP request failed for `P / s`: "));

  // A JSON body that trickles in past the limit timed out, whichever limit
  // it was: the request's or a tool call's.
  FakeAnswer trickle;
  trickle.headers = {{"content-type", "application/json"}};
  trickle.chunks = std::vector<StreamChunk>{};
  // One character every 100 ms makes the body take close to 6 s, while the head arrives early. The
  // limit therefore strikes in the body, and the reader words the error.
  for (char c : std::string(R"({"jsonrpc":"2.0","id":"<request id>","result":{"tools":[]}})")) {
    trickle.chunks->push_back({milliseconds(100), std::string(1, c)});
  }
  const struct {
    const char* method;
    std::string error;
  } trickled[] = {
      {"initialize", "MCP HTTP initialize response timed out for `P / s` after 300 ms"},
      {"tools/list", "MCP HTTP response timed out for `P / s` after 300 ms"},
      {"tools/call", "MCP HTTP response timed out for `P / s` after 300 ms"},
  };
  for (const auto& t : trickled) {
    server.enqueue(t.method, trickle);
    std::string method = t.method;
    // For "initialize" the handshake itself is what must time out, so that client has the short
    // limits from the start. The others need a finished handshake first.
    McpClient slow_body =
        method == "initialize" ? client(server.url(), limits) : initialized(limits);
    EXPECT_EQ(method == "tools/call" ? error_of(call(slow_body, Json::object()))
                                     : error_of(list(slow_body)),
              t.error);
  }

  // A stream may outlast the head limit, up to its own limit, even while
  // notifications keep arriving. The one that must end in time gets 30 s.
  FakeAnswer ticking;
  ticking.headers = {{"content-type", "text/event-stream"}};
  ticking.chunks = std::vector<StreamChunk>{};
  // Four chunks of 100 ms take 400 ms, longer than the 300 ms for the head. The call succeeds only
  // because post moves the deadline once the head announces an event stream.
  for (int i = 0; i < 4; ++i) {
    ticking.chunks->push_back(
        {milliseconds(100), "data: {\"jsonrpc\":\"2.0\",\"method\":\"p\"}\n"});
  }
  ticking.chunks->push_back(
      {milliseconds(0), "data: {\"jsonrpc\":\"2.0\",\"id\":\"<request id>\",\"result\":{}}\n"});
  server.enqueue("tools/call", ticking);
  McpLimits patient = limits;
  patient.event_stream = std::chrono::seconds(30);
  McpClient within = initialized(patient);
  EXPECT_TRUE(call(within, Json::object())) << "a 400 ms stream within its 30 s";

  // With 40 more chunks the stream takes 44 x 100 ms = 4.4 s, past its 2 s. They go in at the
  // front so that the final message stays last and would arrive too late.
  for (int i = 0; i < 40; ++i) {
    ticking.chunks->insert(ticking.chunks->begin(),
                           {milliseconds(100), "data: {\"jsonrpc\":\"2.0\",\"method\":\"p\"}\n"});
  }
  server.enqueue("tools/call", ticking);
  McpClient beyond = initialized(limits);
  EXPECT_EQ(error_of(call(beyond, Json::object())),
            "MCP SSE stream timed out for `P / s` after 2 s");

  // Other requests answered as streams keep their request limit.
  ticking.chunks->back().data =
      "data: {\"jsonrpc\":\"2.0\",\"id\":\"<request id>\",\"result\":{\"tools\":[]}}\n";
  // A listing has no movable deadline: its 300 ms cover head and body together, and the reported
  // limit stays the request's even for a stream.
  server.enqueue("tools/list", ticking);
  McpClient list_stream = initialized(limits);
  EXPECT_EQ(error_of(list(list_stream)), "MCP SSE stream timed out for `P / s` after 300 ms");
}

TEST_F(McpHttpTest, AStreamBrokenOffIsAReadFailure) {
  FakeMcpServer server;
  FakeAnswer cut;
  cut.headers = {{"content-type", "text/event-stream"}};
  // The final message arrives whole, yet the call must fail: a later final could still have
  // replaced it, so a stream counts only when it ends properly. The same kind of line is accepted
  // above when the stream is complete.
  cut.chunks = std::vector<StreamChunk>{{milliseconds(0),
                                         "data: {\"jsonrpc\":\"2.0\",\"id\":\"<request id>\","
                                         "\"result\":{}}\n"}};
  cut.close_mid_stream = true;
  server.enqueue("tools/call", cut);
  McpClient c = client(server.url());
  Result<McpToolCallResult> broken = call(c, Json::object());
  ASSERT_FALSE(broken);
  ASSERT_NE(broken.error().cause(), nullptr);
  EXPECT_EQ(broken.error().message(),
            "MCP SSE read failed for `P / s`: " + broken.error().cause()->message());

  // A line that never ends fails at its own bound instead of growing to the
  // HTTP client's buffer cap.
  FakeAnswer endless;
  endless.headers = {{"content-type", "text/event-stream"}};
  endless.chunks = std::vector<StreamChunk>{{milliseconds(0), "data: \""}};
  std::string megabyte(1024 * 1024, 'x');
  // kMaxListingBytes is 4 MiB, so the loop runs for i = 0 to 4 and sends 5 MiB without a line
  // break, enough to pass the bound.
  for (size_t i = 0; i <= kMaxListingBytes / megabyte.size(); ++i) {
    endless.chunks->push_back({milliseconds(0), megabyte});
  }
  // Sent as a listing because a tool call's line may hold 16 MiB, which these 5 MiB would not
  // reach.
  server.enqueue("tools/list", std::move(endless));
  EXPECT_EQ(error_of(list(c)),
            "MCP SSE read failed for `P / s`: an event-stream line is longer than its limit of "
            "4194304 bytes");
}

// A listing over the byte bound, the tool bound or the value bound is
// refused, naming which;
// one at the tool bound is read; an answer of another id is no answer.
TEST_F(McpHttpTest, ListingsWithinTheirBounds) {
  // The scripted answers are used up in the order they are queued, so the checks further down must
  // keep the same order.
  FakeMcpServer server;
  auto tools = [](size_t count) {
    Json listed = Json::array();
    for (size_t i = 0; i < count; ++i) listed.push_back({{"name", "t" + std::to_string(i)}});
    return listed;
  };
  server.enqueue("tools/list", korvend::testing::mcp_result_answer(
                                   kRequestId, {{"tools", tools(kMaxListedTools + 1)}}));
  server.enqueue("tools/list", korvend::testing::mcp_result_answer(
                                   kRequestId, {{"tools", tools(kMaxListedTools)}}));
  // The name alone fills the 4 MiB, so the JSON around it puts the body over the limit.
  server.enqueue("tools/list",
                 korvend::testing::mcp_result_answer(
                     kRequestId, {{"tools", {{{"name", std::string(kMaxListingBytes, 'n')}}}}}));
  server.enqueue("tools/list", korvend::testing::mcp_result_answer("other", {{"tools", tools(1)}}));
  // Within the bytes, but a schema of more values than a listing may hold,
  // in a JSON body and on an event stream.
  Json nested = Json::object();
  // The members alone number 262144, and the objects around them push the count over the bound.
  // Each takes at most 12 bytes, as in "p262143":0 with its comma, so about 3.1 MB in total stays
  // under the byte limit and only the value limit can refuse it.
  for (size_t i = 0; i < kMaxListingValues; ++i) nested["p" + std::to_string(i)] = 0;
  Json dense = {{"tools", {{{"name", "t"}, {"inputSchema", nested}}}}};
  server.enqueue("tools/list", korvend::testing::mcp_result_answer(kRequestId, dense));
  server.enqueue("tools/list", korvend::testing::mcp_event_stream(
                                   {{{"jsonrpc", "2.0"}, {"id", kRequestId}, {"result", dense}}}));
  McpClient c = client(server.url());
  EXPECT_EQ(error_of(list(c)),
            "MCP tools/list of `P / s` offers 1001 tools, more than its limit of 1000");
  // The same client goes on after a refused listing, and exactly 1000 tools are still accepted.
  Result<std::vector<McpTool>> at_bound = list(c);
  ASSERT_TRUE(at_bound) << at_bound.error().message();
  EXPECT_EQ(at_bound->size(), kMaxListedTools);
  EXPECT_EQ(error_of(list(c)),
            "MCP HTTP response to `tools/list` for `P / s` is larger than its limit of 4194304 "
            "bytes");
  // Only the start is compared, because the text goes on with the request's own id, which the test
  // does not know. In a JSON body a foreign id is an error, whereas a stream just drops such a
  // message.
  std::string other = error_of(list(c));
  EXPECT_TRUE(other.starts_with(R"(MCP HTTP response for `P / s` carries id "other", not the )"
                                R"(request's id ")"))
      << other;
  EXPECT_EQ(error_of(list(c)),
            "MCP HTTP response to `tools/list` for `P / s` holds more than its limit of 262144 "
            "JSON values");
  EXPECT_EQ(error_of(list(c)),
            "MCP SSE read failed for `P / s`: an event-stream line holds more than its limit of "
            "262144 JSON values");
}

}  // namespace
}  // namespace korvend::mcp
