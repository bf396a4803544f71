// Turns without the agentic loop as a new user meets them: `agentic_loop`
// off and the "regular" profile on the scripted fake provider; one planned
// call with its repairs, the streamed text answer when the planner chose no
// tool, and triage routing the plan.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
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

// Each test runs a real daemon against the fake provider and compares what the daemon stored,
// streamed and sent. A test calls start(), queues provider answers on one shared path in the order
// the daemon will ask for them (triage if set, plan, then a repair plan or the text stream), and
// only then posts its message. Queue order alone pairs an answer with a request, so a changed
// number of provider calls shifts the answers that follow. The checks then read the session's
// events, its database row and the recorded requests.
constexpr char kTextAnswerPrompt[] =
    "Answer the user's message directly. Use connector/tool results only when they were already "
    "provided in the conversation stream. Do not invent tool execution, trading actions, local "
    "files, or connector state.";

// A plan answer choosing no tool, with usage.
FakeAnswer no_tool_plan() {
  // nlohmann::json turns a braced list into an object only when each element is a pair led by a
  // string, and into an array otherwise. The three braces after "choices" therefore give an array
  // holding one object whose member is "message". The 30 + 1 = 31 tokens come back in the planner
  // usage lines that the tests expect.
  return FakeAnswer::json(
      200, {{"choices", {{{"message", {{"content", nullptr}}}}}},
            {"usage", {{"prompt_tokens", 30}, {"completion_tokens", 1}, {"total_tokens", 31}}}});
}

// A plan answer with one native call.
FakeAnswer tool_plan(const std::string& tool, const Json& args) {
  // The arguments go out as a string of JSON text, not as a nested object, because that is how the
  // OpenAI chat format carries them.
  Json call = {{"id", "call_1"},
               {"type", "function"},
               {"function", {{"name", tool}, {"arguments", args.dump()}}}};
  // No usage is included, so turns planned with this answer have no planner usage line among their
  // events.
  return FakeAnswer::json(
      200, {{"choices", {{{"message", {{"content", nullptr}, {"tool_calls", {call}}}}}}}});
}

// Wraps a delta as the single choice of a streamed chunk, which lets a test put reasoning and text
// into the same chunk.
Json chat_chunk(Json delta) { return {{"choices", {{{"index", 0}, {"delta", std::move(delta)}}}}}; }

// The stored events without their time.
std::vector<Json> stored(Json events) {
  std::vector<Json> out;
  for (Json& e : events) {
    // The time differs from run to run and would break exact comparisons. Erasing by key does
    // nothing when the key is absent.
    e.erase("ts_ms");
    out.push_back(std::move(e));
  }
  return out;
}

// Renders each event as its type, followed by its content if it has one and by its status if it is
// "done". A "done" event with status "completed" becomes "done completed", and a tool call without
// content is just "tool_call". A content that is not a string makes get() throw.
std::vector<std::string> lines(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const Json& e : events) {
    std::string line = e.value("type", "");
    if (e.contains("content")) line += " " + e["content"].get<std::string>();
    if (e["type"] == "done") line += " " + e["status"].get<std::string>();
    out.push_back(line);
  }
  return out;
}

// There is no SetUp here: every test calls start() itself, because the settings and environment
// have to be chosen before the daemon's effective launch.
class SingleCallTest : public ProviderDaemonTest {
 protected:
  // Starts the daemon with `agentic_loop` off, the settings' agent keys and
  // the "regular" profile on the fake provider unless `regular` is false.
  void start(Json agent = Json::object(), bool regular = true, DaemonOptions options = {}) {
    // agent is the caller's copy, and this assignment wins over whatever value was passed in for
    // the key.
    agent["agentic_loop"] = false;
    daemon_ = std::make_unique<DaemonProcess>(std::move(options));
    // Constructing DaemonProcess already launches the daemon. It is stopped again so that
    // settings.json is in place before the launch that the test uses.
    daemon_->stop();
    Json settings = {{"agent", agent}};
    if (regular) {
      // The daemon adds "/chat/completions" to this base, as the URL in the failure text of
      // ReasoningAndFailedAnswers shows, so the base has to end in "/v1" for requests to reach the
      // scripted path.
      settings["llm"] = {{"regular",
                          {{"provider", "openai"},
                           {"api_style", "openai"},
                           {"base_url", fake_.base_url() + "/v1"},
                           {"model", "regular-model"}}}};
    }
    write_file(daemon_->data_dir() / "settings.json", settings.dump());
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
    client_ = std::make_unique<SessionClient>(*daemon_);
  }

  // Makes a session and posts a message to it while following its
  // stream; the session id and the frames up to the run's `done` event.
  std::pair<std::string, SseCapture> run_following(const std::string& message) {
    HttpResult made = client().call("POST", "/api/sessions", "{}");
    // A reply without the id yields an empty string here, which the next line reports together
    // with the body.
    std::string session = Json::parse(made.body).value("session_id", "");
    EXPECT_FALSE(session.empty()) << made.body;
    std::promise<void> connected;
    // The lambda uses session and connected by reference. Both are declared before follow, and the
    // destructor of a future from std::async waits for its thread, so they outlive the reader even
    // on an early exit.
    auto follow = std::async(std::launch::async, [&] {
      bool told = false;
      return sse_read(daemon_->base_url() + "/api/sessions/" + session + "/stream",
                      {daemon_->auth_header()}, [&](const std::vector<SseFrame>& frames) {
                        // The predicate runs many times, while a promise can be set only once and
                        // throws on a second set_value. told lets just the first call signal.
                        if (!told) {
                          told = true;
                          connected.set_value();
                        }
                        // Frames may arrive without data, so data is tested before it is parsed.
                        // Returning true ends the read.
                        return !frames.empty() && frames.back().data &&
                               Json::parse(*frames.back().data).value("type", "") == "done";
                      });
    });
    // The message goes out once the stream is followed.
    EXPECT_EQ(connected.get_future().wait_for(10s), std::future_status::ready);
    // Posting before the reader is attached could lose the text deltas: they are not among the
    // stored events and could not be read back later.
    client().run_message(session, message);
    return {session, follow.get()};
  }

  // The count is 1 because each session in these tests receives a single message.
  std::vector<Json> events(const std::string& session) {
    return stored(client().events_after_runs(session, 1));
  }
};

TEST_F(SingleCallTest, APlanWithoutAToolIsAnsweredInStreamedText) {
  start();
  fake_.enqueue(kOpenAiChatPath, no_tool_plan());
  // The text is split in two so that the deltas "Hel" and "lo" can be told apart from the joined,
  // stored "Hello". Its 20 + 2 = 22 tokens are reported separately from the planner's 31.
  fake_.enqueue(kOpenAiChatPath, openai_text_stream({"Hel", "lo"}, 20, 2));
  auto [session, stream] = run_following("say hello");

  std::vector<Json> kept = events(session);
  EXPECT_EQ(
      lines(kept),
      (std::vector<std::string>{
          "text Received. Planning connector tool call.",
          "trace planner usage: attempt=1, input_tokens=30, output_tokens=1, total_tokens=31",
          "text Hello", "trace chat text usage: input_tokens=20, output_tokens=2, total_tokens=22",
          "done completed"}));
  EXPECT_EQ(kept[2]["provenance"],
            Json::parse(R"({"reasoning_chars":0,"source":"llm_text_stream"})"));
  EXPECT_EQ(
      kept[3]["data"],
      Json::parse(R"({"llm_usage":{"input_tokens":20,"output_tokens":2,"total_tokens":22}})"));
  EXPECT_EQ(client().scalar("SELECT status FROM sessions WHERE id = '" + session + "'"),
            "completed");

  // Live: the deltas without ids, between the stored events.
  std::vector<std::string> live;
  for (const SseFrame& frame : stream.frames) {
    if (!frame.data) continue;
    Json e = Json::parse(*frame.data);
    if (e["type"] == "text_delta") {
      // In SSE a frame without an id leaves the client's last event id unchanged, so a delta
      // cannot become a point to resume from.
      EXPECT_FALSE(frame.id.has_value());
      EXPECT_EQ(e["provenance"],
                Json::parse(R"({"delta_kind":"text","source":"llm_text_stream"})"));
    }
    // "done" carries a status but no content, so it is rendered as "done " with a trailing space,
    // the form expected below.
    live.push_back(e["type"].get<std::string>() + " " + e.value("content", ""));
  }
  // Just the last five entries are compared; frames before the first delta are left open.
  EXPECT_EQ(std::vector<std::string>(live.end() - 5, live.end()),
            (std::vector<std::string>{"text_delta Hel", "text_delta lo", "text Hello",
                                      "trace chat text usage: input_tokens=20, output_tokens=2, "
                                      "total_tokens=22",
                                      "done "}));

  std::vector<ReceivedRequest> sent = fake_.requests_to(kOpenAiChatPath);
  ASSERT_EQ(sent.size(), 2u);
  Json body = sent[1].json();
  EXPECT_EQ(body["stream"], true);
  // An OpenAI-style stream reports token usage only when asked through this option, and the chat
  // usage event depends on it.
  EXPECT_EQ(body["stream_options"], Json::parse(R"({"include_usage":true})"));
  // The prompt is spliced into JSON text unescaped, so the constant must stay free of quotes and
  // backslashes. Comparing the whole array also shows that the "Received" text is not sent to the
  // model.
  EXPECT_EQ(body["messages"],
            Json::parse(R"([{"role":"system","content":")" + std::string(kTextAnswerPrompt) +
                        R"("},{"role":"user","content":"say hello"}])"));
}

// A connector that cannot start degrades the turn instead of failing it: its trace comes first,
// and the answer still follows.
TEST_F(SingleCallTest, APluginServerThatIsDownIsReportedFirst) {
  start();
  Json manifest = {
      {"id", "P"},
      {"name", "P"},
      {"version", "1"},
      {"description", ""},
      {"mcp_servers", {{{"id", "bad"}, {"transport", "stdio"}, {"command", "nope-xyz"}}}}};
  std::filesystem::path dir = daemon_->home() / "plugin-source";
  std::filesystem::create_directories(dir);
  write_file(dir / "plugin.json", manifest.dump());
  // The install succeeds although the command cannot be spawned. The failure appears when a turn
  // lists the connector's tools, under the name "mcp_P_bad" built from plugin id and server id.
  HttpResult installed =
      client().call("POST", "/api/plugins/install", Json{{"path", dir.string()}}.dump());
  ASSERT_EQ(installed.status, 200) << installed.body;

  fake_.enqueue(kOpenAiChatPath, no_tool_plan());
  fake_.enqueue(kOpenAiChatPath, openai_text_stream({"ok"}, 20, 2));
  auto [session, stream] = run_following("hello");
  std::vector<std::string> seen = lines(events(session));
  // Six is the five events of a plain text turn plus the degraded trace in front.
  ASSERT_EQ(seen.size(), 6u) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen[0],
            "trace connector capability sync degraded: mcp connector `mcp_P_bad` list tools "
            "failed: failed to spawn MCP stdio server `nope-xyz` via `nope-xyz`");
  EXPECT_EQ(seen[1], "text Received. Planning connector tool call.");
  EXPECT_EQ(seen.back(), "done completed");
}

TEST_F(SingleCallTest, ReasoningAndFailedAnswers) {
  start();
  fake_.enqueue(kOpenAiChatPath, no_tool_plan());
  fake_.enqueue(
      kOpenAiChatPath,
      sse_answer({SseEvent{"", chat_chunk({{"reasoning_content", "é"}, {"content", "x"}})}}, true));
  auto [session, stream] = run_following("think");
  std::vector<std::string> deltas;
  for (const SseFrame& frame : stream.frames) {
    // A frame without data is read as an empty object, whose type comes out empty and matches no
    // delta.
    std::string type = Json::parse(frame.data.value_or("{}")).value("type", "");
    if (type.ends_with("_delta")) deltas.push_back(type);
  }
  EXPECT_EQ(deltas, (std::vector<std::string>{"reasoning_delta", "text_delta"}));
  std::vector<Json> kept = events(session);
  // The scripted stream carries no usage, so the chat usage trace is missing and four events
  // remain: received, planner usage, answer, done.
  ASSERT_EQ(kept.size(), 4u);
  // The count is in UTF-8 bytes: the single letter "é" takes two.
  EXPECT_EQ(kept[2]["provenance"]["reasoning_chars"], 2);

  // A failing text request: its error, with its cause, ends the turn in
  // error.
  fake_.enqueue(kOpenAiChatPath, no_tool_plan());
  fake_.enqueue(kOpenAiChatPath, FakeAnswer::text(500, "down"));
  client().run_message("fail-1", "hello");
  const std::string failure =
      "LLM text stream request returned non-success status: HTTP status 500 Internal Server "
      "Error for url (" +
      fake_.base_url() + "/v1/chat/completions)";
  EXPECT_EQ(lines(events("fail-1")),
            (std::vector<std::string>{
                "text Received. Planning connector tool call.",
                "trace planner usage: attempt=1, input_tokens=30, output_tokens=1, total_tokens=31",
                "error " + failure, "done error"}));
  EXPECT_EQ(client().scalar("SELECT status FROM sessions WHERE id = 'fail-1'"), "error");
  std::vector<std::string> transitions = client().transitions("fail-1");
  ASSERT_FALSE(transitions.empty());
  // The closing quote is part of the searched text, so the detail has to end exactly where the
  // failure text does.
  EXPECT_NE(transitions.back().find(R"("phase":"completed","status":"error","detail":"error=)" +
                                    failure + "\""),
            std::string::npos)
      << transitions.back();
}

// An abort while the answer streams stops it: the turn ends aborted.
TEST_F(SingleCallTest, AbortStopsTheAnswer) {
  start();
  fake_.enqueue(kOpenAiChatPath, no_tool_plan());
  // The delay is far longer than the 10 s wait below, so the request is still open when the abort
  // arrives.
  fake_.enqueue(kOpenAiChatPath, openai_text_stream({"late"}, 1, 1).after(30s));
  HttpResult posted = client().post_message("abort-1", "tell me");
  ASSERT_EQ(posted.status, 202) << posted.body;
  // The second request is the text stream. Aborting before it is seen could hit the planning step
  // instead.
  ASSERT_TRUE(fake_.wait_for_requests(2, 10s));
  HttpResult aborted = client().call("POST", "/api/sessions/abort-1/abort");
  EXPECT_EQ(Json::parse(aborted.body)["cancelled_running"], true) << aborted.body;
  std::vector<Json> kept = events("abort-1");
  ASSERT_GE(kept.size(), 2u);
  EXPECT_EQ(lines({kept.end() - 2, kept.end()}),
            (std::vector<std::string>{"error session aborted", "done aborted"}));
  EXPECT_EQ(client().scalar("SELECT status FROM sessions WHERE id = 'abort-1'"), "aborted");
  std::vector<std::string> transitions = client().transitions("abort-1");
  ASSERT_FALSE(transitions.empty());
  EXPECT_NE(transitions.back().find(R"("phase":"completed","status":"aborted",)"
                                    R"("detail":"error=session aborted")"),
            std::string::npos)
      << transitions.back();
}

TEST_F(SingleCallTest, RepairsAndRefusals) {
  start();
  // An unknown tool, then one that runs.
  fake_.enqueue(kOpenAiChatPath, tool_plan("nope", Json::object()));
  // The second answer serves the repair attempt. After the tool result the turn ends without
  // asking the model again, which is why exactly two requests are expected.
  fake_.enqueue(kOpenAiChatPath, tool_plan("memory_search", {{"query", "x"}}));
  client().run_message("repair-1", "what do I remember");
  EXPECT_EQ(lines(events("repair-1")),
            (std::vector<std::string>{
                "text Received. Planning connector tool call.",
                "trace planner repair retry 1: planned tool is not available or not allowed: nope",
                "tool_call", "tool_result", "trace connector tool completed", "done completed"}));
  std::vector<ReceivedRequest> sent = fake_.requests_to(kOpenAiChatPath);
  ASSERT_EQ(sent.size(), 2u);
  std::string repaired = sent[1].json()["messages"][1]["content"];
  // Equal first and last positions mean the marker occurs at most once. Both searches would also
  // agree on npos, so the next check shows that it occurs at all.
  EXPECT_EQ(repaired.find("Planner repair feedback JSON:"),
            repaired.rfind("Planner repair feedback JSON:"));
  EXPECT_NE(repaired.find("Planner repair feedback JSON:"), std::string::npos);

  // A tool that needs confirmation, twice: refused, and nothing is held.
  ASSERT_EQ(
      client()
          .call("POST", "/api/hosts/register",
                R"({"host_id":"desk-1","device_label":"Desk","capabilities":["watchlist.add"]})")
          .status,
      200);
  // One answer is for the first plan and one for its single repair retry; the second refusal ends
  // the turn. The host registered above offers "watchlist.add", which the planner knows as
  // "watchlist_add".
  for (int i = 0; i < 2; ++i) {
    fake_.enqueue(kOpenAiChatPath, tool_plan("watchlist_add", {{"keyword", "gold"}}));
  }
  client().run_message("confirm-1", "watch gold");
  const std::string refusal =
      "planned tool is not allowed to auto execute without confirmation: watchlist_add";
  EXPECT_EQ(lines(events("confirm-1")),
            (std::vector<std::string>{"text Received. Planning connector tool call.",
                                      "trace planner repair retry 1: " + refusal,
                                      "error " + refusal, "done completed"}));
  EXPECT_EQ(client().scalar("SELECT count(*) FROM pending_actions"), "0");
  // A refused plan leaves an error event but still closes the session as completed, unlike the
  // failed provider request above, which closes it as "error".
  EXPECT_EQ(client().scalar("SELECT status FROM sessions WHERE id = 'confirm-1'"), "completed");
}

// Without a "regular" profile the planner of the fallback chain plans, and
// its choice of no tool is reported as it is.
TEST_F(SingleCallTest, WithoutARegularProfileTheNoToolErrorStands) {
  DaemonOptions options;
  options.env["KORVEND_PLANNER_FALLBACK_CHAIN"] =
      Json::array({{{"name", "primary"},
                    {"provider", "openai"},
                    {"api_style", "openai"},
                    {"base_url", fake_.base_url() + "/v1"},
                    {"model", "chain-model"}}})
          .dump();
  start(Json::object(), false, options);
  fake_.enqueue(kOpenAiChatPath, no_tool_plan());
  client().run_message("chain-1", "hello");
  EXPECT_EQ(lines(events("chain-1")),
            (std::vector<std::string>{
                "text Received. Planning connector tool call.",
                "trace planner usage: attempt=1, input_tokens=30, output_tokens=1, total_tokens=31",
                "error planner did not select a tool", "done completed"}));
  // One request means that no text answer was attempted after the plan, in contrast to a turn with
  // the "regular" profile.
  EXPECT_EQ(fake_.requests_to(kOpenAiChatPath).size(), 1u);
}

// With a triage model, the grade picks the planner: easy and medium plan
// with the triage model, anything else with the shared planner.
TEST_F(SingleCallTest, TriageRoutesThePlan) {
  start({{"triage_model", "triage-model"}});
  struct Case {
    std::string session;
    FakeAnswer triage;
    std::string plan_model;
  };
  // The grade is trimmed and compared without regard to case, so " MEDIUM\n" counts as medium.
  // "medium." with its full stop matches no grade, and a failed triage call is treated as hard;
  // both go to the regular model.
  Case cases[] = {
      {"triage-1", openai_text_answer(" MEDIUM\n", 1, 1), "triage-model"},
      {"triage-2", openai_text_answer("medium.", 1, 1), "regular-model"},
      {"triage-3", FakeAnswer::text(400, "no"), "regular-model"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.session);
    // The provider keeps the requests of earlier cases, so each case looks from its own offset.
    // For the second case before is 2, with triage at index 2 and the plan at 3.
    size_t before = fake_.requests_to(kOpenAiChatPath).size();
    fake_.enqueue(kOpenAiChatPath, std::move(c.triage));
    fake_.enqueue(kOpenAiChatPath, tool_plan("memory_search", {{"query", "x"}}));
    client().run_message(c.session, "look up my notes");
    EXPECT_EQ(events(c.session).back()["status"], "completed");
    std::vector<ReceivedRequest> sent = fake_.requests_to(kOpenAiChatPath);
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before].json()["model"], "triage-model");
    EXPECT_EQ(sent[before + 1].json()["model"], c.plan_model);
  }
  bool reported = false;
  for (const std::string& line : daemon_->stderr_lines()) {
    if (line.starts_with("korvend: triage LLM failed, falling back to Hard: ")) reported = true;
  }
  EXPECT_TRUE(reported) << daemon_->stderr_text();
}

}  // namespace
}  // namespace korvend::testing
