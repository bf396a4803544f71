// Research runs as a client sees them: the event stream of POST
// /api/research with and without plugin experts and a model, the record each
// finished run leaves in research/research_runs.jsonl, the list and detail
// views of that journal, and aborting a running run.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "core/src/research/synthesizers.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/session_client.hpp"
#include "tests/support/sse_client.hpp"

namespace korvend::testing {
namespace {

using Json = nlohmann::json;

// Sends research questions to a live daemon and looks at each run from two sides, the server-sent
// events of its own request and the record in the journal file. install_plugin puts experts into
// the data directory, post collects the frames of a stream, messages parses them and types reduces
// them to their order. A test that needs a model calls use_model first, then queues answers in
// fake_ in the order in which the stages will ask. Without a model the experts give canned
// baseline reports.
constexpr char kRunId[] =
    "research_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
// Bounds the reading of a stream, the wait for a run in the background and the polling of the
// journal.
constexpr auto kStreamDeadline = std::chrono::seconds(20);

// The keywords decide whether a question matches, and the name comes back in the plan: for e1 the
// sub-question reads `Name e1: BTC outlook`.
Json expert(const std::string& id, std::vector<std::string> keywords,
            std::vector<std::string> tools = {}) {
  return {{"id", id},           {"name", "Name " + id},
          {"domain", "crypto"}, {"keywords", keywords},
          {"tools", tools},     {"prompt", "Think about " + id + "."}};
}

class ResearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<DaemonProcess>();
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  }

  // Restarts the daemon with the "regular" profile at the fake provider.
  void use_model() { restart_on_fake_provider(*daemon_, fake_.base_url()); }

  // Writes the installed state directly instead of using the install route. A running daemon takes
  // it up for the next run without a restart, so a test can add plugins between two posts.
  void install_plugin(const std::string& id, const Json& experts, bool enabled = true) {
    Json state = {{"manifest",
                   {{"id", id},
                    {"name", id},
                    {"version", "1.0.0"},
                    {"description", ""},
                    {"research_experts", experts}}},
                  {"enabled", enabled}};
    write_file(daemon_->data_dir() / "plugins" / id / "plugin.installed.json", state.dump());
  }

  std::vector<std::string> headers() const {
    return {daemon_->auth_header(), "Content-Type: application/json"};
  }
  HttpResult call(const std::string& method, const std::string& path,
                  const std::string& body = {}) {
    return daemon_->api_call(method, path, body);
  }

  // The stream of one run, read to its end (or until `stop` holds).
  SseCapture post(const Json& body, SseStop stop = nullptr) {
    return sse_post(daemon_->base_url() + "/api/research", headers(), body.dump(), std::move(stop),
                    kStreamDeadline);
  }
  // The stream's messages; every frame is one data line and nothing else.
  static std::vector<Json> messages(const SseCapture& capture) {
    std::vector<Json> out;
    for (const SseFrame& frame : capture.frames) {
      EXPECT_TRUE(frame.data);
      EXPECT_FALSE(frame.id);
      EXPECT_FALSE(frame.comment);
      EXPECT_TRUE(frame.other.empty());
      // The checks above do not stop the test, so a frame without data is skipped here rather than
      // dereferenced.
      if (frame.data) out.push_back(Json::parse(*frame.data));
    }
    return out;
  }
  static std::vector<std::string> types(const std::vector<Json>& messages) {
    std::vector<std::string> out;
    // Each message must have a `type`: on a const value operator[] may not be used for a missing
    // key.
    for (const Json& m : messages) out.push_back(m["type"]);
    return out;
  }

  std::filesystem::path journal() const {
    return daemon_->data_dir() / "research" / "research_runs.jsonl";
  }
  std::vector<std::string> journal_lines() const {
    // No file means no run has finished yet, so callers can test for an empty journal or poll it.
    if (!std::filesystem::exists(journal())) return {};
    return read_lines(journal());
  }

  // Declared before daemon_ and so destroyed after it: a daemon with a request still open does not
  // outlive its provider.
  FakeProvider fake_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(ResearchTest, WithoutPluginsARunHasNoPlanAndIsJournaled) {
  EXPECT_EQ(call("GET", "/api/research/runs").body, R"({"count":0,"ok":true,"runs":[]})");
  EXPECT_EQ(call("GET", "/api/research/runs/x").body, R"({"error":"run not found","ok":false})");

  SseCapture stream = post({{"question", "q"}});
  EXPECT_EQ(stream.status, 200);
  EXPECT_TRUE(stream.ended);
  EXPECT_EQ(stream.headers["content-type"], "text/event-stream");
  EXPECT_EQ(stream.headers["cache-control"], "no-cache");
  std::vector<Json> got = messages(stream);
  // Has to stop the test on a wrong count, as the lines below index into the list.
  ASSERT_EQ(got.size(), 5u) << stream.raw;
  std::string run_id = got[0]["run_id"];
  EXPECT_TRUE(std::regex_match(run_id, std::regex(kRunId))) << run_id;
  auto with_id = [&run_id](std::string text) {
    // The expected texts say RUN where the generated id belongs, since that id differs from run to
    // run.
    return std::regex_replace(text, std::regex("RUN"), run_id);
  };
  std::string raw;
  // Parsing and dumping sorts the keys, so this compares contents and message order, not the key
  // order on the wire.
  for (const Json& m : got) raw += m.dump() + "\n";
  EXPECT_EQ(raw, with_id(R"({"run_id":"RUN","type":"started"})"
                         "\n"
                         R"({"run_id":"RUN","type":"planning"})"
                         "\n"
                         R"({"metadata":{"rationale":"no research expert matched the request",)"
                         R"("scenario_hint":""},"plan":{"calls":[],"rationale":)"
                         R"("no research expert matched the request"},"run_id":"RUN",)"
                         R"("type":"expert_plan"})"
                         "\n"
                         R"({"message":"no research expert matched the request",)"
                         R"("run_id":"RUN","type":"no_plan_fallback"})"
                         "\n"
                         R"({"run_id":"RUN","status":"completed","type":"done"})"
                         "\n"));

  std::vector<std::string> lines = journal_lines();
  ASSERT_EQ(lines.size(), 1u);
  // Read from the raw line, because parsing into Json would sort the keys and hide the order in
  // the file.
  EXPECT_EQ(keys_in_order(lines[0]),
            (std::vector<std::string>{"run_id", "question", "scenario_hint", "status",
                                      "started_at_ms", "completed_at_ms", "experts_called",
                                      "completed_experts", "reviewer_gate_passed", "events"}));
  Json record = Json::parse(lines[0]);
  EXPECT_EQ(record["run_id"], run_id);
  EXPECT_EQ(record["question"], "q");
  EXPECT_EQ(record["scenario_hint"], "");
  // The stream ended with status `completed`, but the record tells this run apart as `no_plan`.
  EXPECT_EQ(record["status"], "no_plan");
  EXPECT_EQ(record["experts_called"], Json::array());
  EXPECT_EQ(record["completed_experts"], 0);
  EXPECT_EQ(record["reviewer_gate_passed"], false);
  // One fewer than the five messages on the stream.
  EXPECT_EQ(record["events"].size(), 4u);
  // Equal times are allowed, since so short a run can start and end within one millisecond.
  EXPECT_LE(record["started_at_ms"].get<std::int64_t>(),
            record["completed_at_ms"].get<std::int64_t>());

  // The routes answer the record with sorted keys.
  Json listed = Json::parse(call("GET", "/api/research/runs").body);
  EXPECT_EQ(listed["count"], 1);
  EXPECT_EQ(listed["runs"][0], record);
  HttpResult one = call("GET", "/api/research/runs/" + run_id);
  EXPECT_EQ(one.body, Json({{"ok", true}, {"run", record}}).dump());

  // A given run id is trimmed; one of spaces only is replaced.
  const std::pair<std::string, std::string> ids[] = {{"  x  ", "x"}, {"   ", ""}};
  for (const auto& [asked, used] : ids) {
    std::vector<Json> run = messages(post({{"question", "q"}, {"run_id", asked}}));
    ASSERT_FALSE(run.empty());
    std::string id = run[0]["run_id"];
    if (used.empty()) {
      EXPECT_TRUE(std::regex_match(id, std::regex(kRunId))) << id;
    } else {
      EXPECT_EQ(id, used);
    }
  }
  // Index 1 is the second run of this test, so records are appended in the order of the runs.
  EXPECT_EQ(Json::parse(journal_lines().at(1))["run_id"], "x");
}

TEST_F(ResearchTest, FallbackExpertsOfEnabledPlugins) {
  // Both enabled plugins declare an e1. For the question `BTC outlook`, e1 and e2 match by `btc`
  // in spite of the capitals and e3 matches by `outlook`, which makes three experts out of four
  // declarations.
  install_plugin("a-plugin", Json::array({expert("e1", {"btc"}), expert("e2", {"btc"})}));
  install_plugin("b-plugin", Json::array({expert("e1", {"btc"}), expert("e3", {"outlook"})}));
  install_plugin("c-off", Json::array({expert("e4", {"btc"})}), false);

  std::vector<Json> got = messages(post({{"question", "BTC outlook"}, {"run_id", "r1"}}));
  // The experts run one after another: each one finishes before the next starts.
  EXPECT_EQ(types(got), (std::vector<std::string>{
                            "started", "planning", "expert_plan", "expert_started",
                            "expert_finished", "expert_started", "expert_finished",
                            "expert_started", "expert_finished", "review", "final", "done"}));
  ASSERT_EQ(got.size(), 12u);
  // e1 twice in the catalog: called once; the disabled plugin's e4 never.
  EXPECT_EQ(got[2]["plan"]["rationale"], "matched 3 research experts from plugin catalog");
  EXPECT_EQ(
      got[2]["plan"]["calls"][0],
      Json({{"expert_id", "e1"}, {"parallel_group", 1}, {"sub_question", "Name e1: BTC outlook"}}));
  // No model is configured, so the report is a baseline text built from the expert's id, the
  // question and the sub-question.
  EXPECT_EQ(got[4],
            Json::parse(R"({"expert_id":"e1","report":{"content":"e1 baseline report for )"
                        R"(`BTC outlook`. Sub-question: Name e1: BTC outlook. This )"
                        R"(fallback uses plugin-declared expert scope and does not )"
                        R"(access external services directly.","expert_id":"e1",)"
                        R"("status":"completed"},"run_id":"r1","type":"expert_finished"})"));
  // The gate needs at least two completed experts, and three did complete.
  EXPECT_EQ(got[9], Json::parse(R"({"completed_experts":3,"metadata":{"failed_experts":[]},)"
                                R"("reviewer_gate_passed":true,"run_id":"r1","type":"review"})"));
  std::string report = got[10]["final_report"];
  EXPECT_TRUE(
      report.starts_with("# Research Report\n\nQuestion: BTC outlook\n\nReviewer: at least "
                         "two experts completed, synthesis is enabled.\n\n## e1\n"))
      << report;
  // No model was asked, so there is no token usage to report.
  EXPECT_FALSE(got[10].contains("metadata"));
  EXPECT_EQ(got[11], Json::parse(R"({"run_id":"r1","status":"completed","type":"done"})"));

  Json record = Json::parse(journal_lines().at(0));
  EXPECT_EQ(record["status"], "completed");
  EXPECT_EQ(record["experts_called"], Json({"e1", "e2", "e3"}));
  EXPECT_EQ(record["completed_experts"], 3);
  EXPECT_EQ(record["final_report"], report);

  // Six matching experts: the first four are called.
  Json six = Json::array();
  // The experts installed earlier have the keywords `btc` and `outlook`, so the question `eth`
  // reaches these six alone.
  for (const char* id : {"s1", "s2", "s3", "s4", "s5", "s6"}) six.push_back(expert(id, {"eth"}));
  install_plugin("d-six", six);
  std::vector<Json> many = messages(post({{"question", "eth"}}));
  ASSERT_GE(many.size(), 3u);
  EXPECT_EQ(many[2]["plan"]["calls"].size(), 4u);
  // The cap keeps the declared order: places 0 to 3 are s1 to s4.
  EXPECT_EQ(many[2]["plan"]["calls"][3]["expert_id"], "s4");
}

TEST_F(ResearchTest, ModelBackedExpertsWithToolEvidence) {
  use_model();
  install_plugin("p",
                 Json::array({expert("e1", {"btc"}, {"memory_search"}), expert("e2", {"btc"})}));
  // Five answers for five requests. The three texts serve the stages of e1, the 400 meets the
  // first stage of e2 and ends that expert, and the last one is for the synthesis. The order of
  // queueing is what assigns them.
  for (const char* text : {"facts", "view", "revised"}) {
    fake_.enqueue(kOpenAiChatPath, openai_text_answer(text, 2, 1));
  }
  fake_.enqueue(kOpenAiChatPath, FakeAnswer::json(400, {{"error", {{"message", "bad model"}}}}));
  fake_.enqueue(kOpenAiChatPath, openai_text_answer("the synthesis", 5, 4));

  std::vector<Json> got = messages(post({{"question", "BTC outlook"}, {"run_id", "m1"}}));
  ASSERT_EQ(types(got),
            (std::vector<std::string>{"started", "planning", "expert_plan", "expert_started",
                                      "expert_finished", "expert_started", "expert_finished",
                                      "review", "final", "done"}));
  EXPECT_EQ(got[4]["report"]["content"],
            "DataExtractor:\nfacts\n\nAnalyst:\nview\n\nChallenger:\nrevised");
  // The sum over the three stages of e1, each with 2 tokens in and 1 out: 6, 3 and 9 together.
  EXPECT_EQ(got[4]["metadata"],
            Json::parse(R"({"llm_usage":{"input_tokens":6,"output_tokens":3,"total_tokens":9}})"));
  EXPECT_EQ(got[4]["report"]["usage"], got[4]["metadata"]["llm_usage"]);
  EXPECT_EQ(got[6]["report"]["status"], "failed");
  EXPECT_EQ(got[6]["report"]["error"],
            R"(LLM text returned non-success status 400 Bad Request: {"error":{"message":)"
            R"("bad model"}})");
  EXPECT_FALSE(got[6]["report"].contains("content"));
  EXPECT_FALSE(got[6].contains("metadata"));
  // With one completed expert the gate is not passed, and the message leaves the key out instead
  // of sending false; the journal record below does hold false. The synthesis is made all the
  // same.
  EXPECT_EQ(got[7], Json::parse(R"({"completed_experts":1,"metadata":{"failed_experts":["e2"]},)"
                                R"("run_id":"m1","type":"review"})"));
  EXPECT_EQ(got[8]["final_report"], "the synthesis");
  EXPECT_EQ(got[8]["metadata"],
            Json::parse(R"({"llm_usage":{"input_tokens":5,"output_tokens":4,"total_tokens":9}})"));

  std::vector<ReceivedRequest> requests = fake_.requests_to(kOpenAiChatPath);
  // Exactly five: the 400 was not tried again, and e2 went on to no further stage.
  ASSERT_EQ(requests.size(), 5u);
  // The fourth request belongs to e2, which starts over at the first stage.
  const char* stages[] = {"DataExtractor", "Analyst", "Challenger", "DataExtractor"};
  for (std::size_t i = 0; i < 4; ++i) {
    std::string system = requests[i].json()["messages"][0]["content"];
    std::string ending =
        std::string("You are now the `") + stages[i] + "` stage for this expert mini-loop.";
    EXPECT_TRUE(system.ends_with(ending)) << system;
  }
  // The user message is itself JSON text, hence the second parse. The challenger gets what the two
  // earlier stages said, while the tools and their evidence go to the extractor.
  Json challenger = Json::parse(requests[2].json()["messages"][1]["content"].get<std::string>());
  EXPECT_EQ(challenger["analyst_view"], "view");
  EXPECT_EQ(challenger["extracted_facts"], "facts");
  EXPECT_FALSE(challenger.contains("available_tools"));
  EXPECT_FALSE(challenger.contains("tool_evidence"));
  Json extractor = Json::parse(requests[0].json()["messages"][1]["content"].get<std::string>());
  EXPECT_EQ(extractor["available_tools"], Json({"memory_search"}));
  // e1 declares one tool, so there is one piece of evidence, and one line in the audit journal
  // below.
  ASSERT_EQ(extractor["tool_evidence"].size(), 1u);
  EXPECT_EQ(extractor["tool_evidence"][0]["tool_name"], "memory_search");
  EXPECT_EQ(requests[4].json()["messages"][0]["content"], research::kSynthesizerSystemPrompt);
  Json synthesis = Json::parse(requests[4].json()["messages"][1]["content"].get<std::string>());
  EXPECT_EQ(synthesis["reviewer_gate_passed"], false);
  // The failed report of e2 is passed to the synthesizer as well.
  EXPECT_EQ(synthesis["expert_reports"].size(), 2u);

  std::vector<std::string> audit = read_lines(daemon_->data_dir() / "audit" / "tool_calls.jsonl");
  ASSERT_EQ(audit.size(), 1u);
  Json tool_call = Json::parse(audit[0]);
  EXPECT_EQ(tool_call["source"], "research");
  // A research run has no chat session, so its run id stands in that field.
  EXPECT_EQ(tool_call["session_id"], "m1");
  EXPECT_EQ(tool_call["tool_name"], "memory_search");

  Json record = Json::parse(journal_lines().at(0));
  EXPECT_EQ(record["completed_experts"], 1);
  EXPECT_EQ(record["reviewer_gate_passed"], false);
  EXPECT_EQ(record["experts_called"], Json({"e1", "e2"}));
}

TEST_F(ResearchTest, AbortingARunningRun) {
  use_model();
  install_plugin("p", Json::array({expert("e1", {"btc"})}));
  // Sixty seconds is well past the 20 second deadline, so a run that waits for this answer can end
  // in time just by being aborted.
  auto slow = [] { return openai_text_answer("slow", 1, 1).after(std::chrono::seconds(60)); };
  auto run_in_background = [this](Json body) {
    // post blocks until its stream ends, so it needs a thread of its own while the test sends the
    // abort. The body is captured by value because it must outlive this call.
    return std::async(std::launch::async, [this, body] { return messages(post(body)); });
  };
  // The whole stream of an aborted run. It goes from `started` straight to the error, with no
  // planning message, although an expert has already asked the model by then.
  auto aborted = [](const std::string& id, std::string error = "research run aborted") {
    return std::vector<Json>{{{"run_id", id}, {"type", "started"}},
                             {{"error", std::move(error)}, {"run_id", id}, {"type", "error"}},
                             {{"run_id", id}, {"status", "error"}, {"type", "done"}}};
  };

  // The abort route.
  fake_.enqueue(kOpenAiChatPath, slow());
  auto first = run_in_background({{"question", "btc"}, {"run_id", "R"}});
  // The request at the provider proves that the run is under way. An abort sent earlier could find
  // nothing to cancel and answer differently.
  ASSERT_TRUE(fake_.wait_for_requests(1, std::chrono::seconds(10)));
  EXPECT_EQ(call("POST", "/api/research/runs/R/abort").body,
            R"({"aborted":true,"cancelled_running":true,"ok":true,"run_id":"R"})");
  // Checked before get, which would otherwise wait without a limit.
  ASSERT_EQ(first.wait_for(kStreamDeadline), std::future_status::ready);
  EXPECT_EQ(first.get(), aborted("R"));
  // `aborted` is true even for a run that is over or was not known; `cancelled_running` is what
  // tells whether something was stopped.
  EXPECT_EQ(call("POST", "/api/research/runs/R/abort").body,
            R"({"aborted":true,"cancelled_running":false,"ok":true,"run_id":"R"})");
  EXPECT_EQ(call("POST", "/api/research/runs/nope/abort").body,
            R"({"aborted":true,"cancelled_running":false,"ok":true,"run_id":"nope"})");

  // The kill switch.
  fake_.enqueue(kOpenAiChatPath, slow());
  auto second = run_in_background({{"question", "btc"}, {"run_id", "K"}});
  // The count covers the whole test, so the second run waits for 2 and the third for 3.
  ASSERT_TRUE(fake_.wait_for_requests(2, std::chrono::seconds(10)));
  ASSERT_EQ(call("POST", "/api/kill_switch", R"({"reason":"stop"})").status, 200);
  ASSERT_EQ(second.wait_for(kStreamDeadline), std::future_status::ready);
  // Cut short by the switch, the run names it.
  EXPECT_EQ(second.get(), aborted("K", "research run aborted: kill switch engaged: stop"));
  // Lifted again so that the third part starts without it.
  ASSERT_EQ(call("DELETE", "/api/kill_switch").status, 200);

  // A second run with the same id.
  fake_.enqueue(kOpenAiChatPath, slow());
  auto third = run_in_background({{"question", "btc"}, {"run_id", "S"}});
  ASSERT_TRUE(fake_.wait_for_requests(3, std::chrono::seconds(10)));
  // Queued after the older run has taken its slow answer, so these four go to the new run: three
  // stages and the synthesis.
  for (int i = 0; i < 4; ++i) fake_.enqueue(kOpenAiChatPath, openai_text_answer("ok", 1, 1));
  // Posting an id that is still running aborts the older run, and the new one takes the id over.
  std::vector<Json> replacing = messages(post({{"question", "btc"}, {"run_id", "S"}}));
  ASSERT_EQ(third.wait_for(kStreamDeadline), std::future_status::ready);
  EXPECT_EQ(third.get(), aborted("S"));
  ASSERT_FALSE(replacing.empty());
  EXPECT_EQ(replacing.back(), Json::parse(R"({"run_id":"S","status":"completed","type":"done"})"));

  // Only the run that finished was journaled.
  std::vector<std::string> lines = journal_lines();
  // Four runs were started, R, K and S twice; the three aborted ones left no line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Json::parse(lines[0])["run_id"], "S");
  EXPECT_EQ(Json::parse(lines[0])["status"], "completed");
}

// A model that drops the connection mid-answer: the run's error names the
// transfer's failure after the request's own words, as a session run's
// error does.
TEST_F(ResearchTest, AFailedModelRequestIsNamedWithItsCause) {
  use_model();
  install_plugin("p", Json::array({expert("e1", {"btc"})}));
  FakeAnswer cut;
  cut.headers = {{"content-type", "application/json"}};
  // Six characters of a JSON answer, after which the connection closes.
  cut.chunks = std::vector<StreamChunk>{{std::chrono::milliseconds(0), "{\"choi"}};
  cut.close_mid_stream = true;
  // A default and not a queued answer, so a repeated request would meet the same cut.
  fake_.set_default(kOpenAiChatPath, cut);
  std::vector<Json> got = messages(post({{"question", "btc"}, {"run_id", "cut"}}));
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.back(), Json::parse(R"({"run_id":"cut","status":"error","type":"done"})"));
  // The message before the last one. value gives an empty string when there is no `error`, so the
  // checks below fail with a readable result instead of throwing.
  const std::string error = got[got.size() - 2].value("error", "");
  EXPECT_NE(error.find(": request to "), std::string::npos) << error;
  EXPECT_NE(error.find("transfer closed with outstanding read data remaining"), std::string::npos)
      << error;
}

TEST_F(ResearchTest, AClientThatLeavesStopsNothing) {
  use_model();
  install_plugin("p", Json::array({expert("e1", {"btc"})}));
  // The delay keeps the run busy while the client reads one frame and leaves. The three answers
  // after it serve the other two stages and the synthesis.
  fake_.enqueue(kOpenAiChatPath,
                openai_text_answer("facts", 1, 1).after(std::chrono::milliseconds(300)));
  for (int i = 0; i < 3; ++i) fake_.enqueue(kOpenAiChatPath, openai_text_answer("x", 1, 1));
  SseCapture left = post({{"question", "btc"}, {"run_id", "gone"}}, after_frames(1));
  // Shows that the client ended the stream, not the daemon.
  ASSERT_TRUE(left.stopped);
  EXPECT_EQ(messages(left), (std::vector<Json>{{{"run_id", "gone"}, {"type", "started"}}}));

  auto journaled = [this] { return !journal_lines().empty(); };
  auto until = std::chrono::steady_clock::now() + kStreamDeadline;
  // Nobody reads the stream now, so the journal is the one sign that the run has ended.
  while (!journaled() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(journaled());
  Json record = Json::parse(journal_lines()[0]);
  EXPECT_EQ(record["run_id"], "gone");
  EXPECT_EQ(record["status"], "completed");
}

// Text fields over their limits are refused with a JSON 400 instead of a
// stream, and nothing runs; fields at their limits run.
TEST_F(ResearchTest, OversizedFieldsAreRefused) {
  // 32 * 1024 is 32768 bytes, the limit itself; one more letter makes the refused value.
  const std::string at_limit(32 * 1024, 'q');
  struct Case {
    Json body;
    std::string field, error;
    std::size_t limit;
  } cases[] = {
      {{{"question", at_limit + "q"}}, "question", "question is longer than 32768 bytes", 32768},
      {{{"question", "q"}, {"scenario_hint", at_limit + "h"}},
       "scenario_hint",
       "scenario_hint is longer than 32768 bytes",
       32768},
      {{{"question", "q"}, {"run_id", std::string(257, 'r')}},
       "run_id",
       "run_id is longer than 256 bytes",
       256},
  };
  for (const Case& c : cases) {
    // Uses call and not post, because the refusal is a plain JSON answer without frames.
    HttpResult refused = call("POST", "/api/research", c.body.dump());
    EXPECT_EQ(refused.status, 400) << c.field;
    EXPECT_EQ(refused.headers["content-type"], "application/json") << c.field;
    EXPECT_EQ(
        refused.body,
        Json({{"error", c.error}, {"field", c.field}, {"limit", c.limit}, {"ok", false}}).dump());
  }
  // Checked before the accepted run below adds its line.
  EXPECT_TRUE(journal_lines().empty());

  std::string run_id(256, 'r');
  // All three fields are at their limits at once. No plugin is installed, so the run ends without
  // a plan, but it does run and is journaled under the full id.
  std::vector<Json> got =
      messages(post({{"question", at_limit}, {"scenario_hint", at_limit}, {"run_id", run_id}}));
  EXPECT_EQ(types(got), (std::vector<std::string>{"started", "planning", "expert_plan",
                                                  "no_plan_fallback", "done"}));
  ASSERT_EQ(journal_lines().size(), 1u);
  EXPECT_EQ(Json::parse(journal_lines()[0])["run_id"], run_id);
}

TEST_F(ResearchTest, BadInputAndJournalReading) {
  // An explicit null is refused, although leaving scenario_hint out is accepted in the other
  // tests.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"scenario_hint":"x"})", "missing field `question`"},
      {R"({"question":"q","scenario_hint":null})", "invalid type: null"},
      {R"({"question":"q","run_id":5})", "invalid type: integer `5`"},
  };
  for (const auto& [body, error] : refused) {
    HttpResult r = call("POST", "/api/research", body);
    EXPECT_EQ(r.status, 422) << body;
    EXPECT_NE(r.body.find(error), std::string::npos) << r.body;
  }
  EXPECT_EQ(call("GET", "/api/research/runs?limit=-1").status, 400);

  // Each run once, at its later line, newest first; paging by run.
  std::string line_a1 =
      R"({"run_id":"a","question":"first","status":"completed","started_at_ms":1})";
  std::string line_b = R"({"run_id":"b","question":"q","status":"no_plan","started_at_ms":2})";
  std::string line_a2 =
      R"({"run_id":"a","question":"second","status":"completed","started_at_ms":3})";
  // Run `a` has two lines. Its later one is last in the file, so the list is `a` with the question
  // `second`, then `b`, and the count is 2 for three lines.
  write_file(journal(), line_a1 + "\n" + line_b + "\n" + line_a2 + "\n");
  Json listed = Json::parse(call("GET", "/api/research/runs").body);
  EXPECT_EQ(listed["count"], 2);
  EXPECT_EQ(listed["runs"][0]["question"], "second");
  EXPECT_EQ(listed["runs"][1]["run_id"], "b");
  // A limit of 0 still returns a run; the offset skips `a`, which leaves `b` first.
  EXPECT_EQ(
      Json::parse(call("GET", "/api/research/runs?limit=0&offset=1").body)["runs"][0]["run_id"],
      "b");
  EXPECT_EQ(Json::parse(call("GET", "/api/research/runs/a").body)["run"]["question"], "second");

  // A malformed line fails both views.
  write_file(journal(), line_a1 + "\n" +
                            R"({"run_id":"c","question":"q","status":"running","started_at_ms":1,)"
                            R"("events":[{"type":"t","run_id":"c","plan":{"calls":[{"expert_id":)"
                            R"("e","sub_question":"s","parallel_group":256}],"rationale":""}}]})" +
                            "\n");
  Json failed = Json::parse(call("GET", "/api/research/runs").body);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["count"], 0);
  EXPECT_EQ(failed["runs"], Json::array());
  EXPECT_NE(failed["error"].get<std::string>().find("expected u8"), std::string::npos) << failed;
  // Run `a` stands in the good line, yet its detail view fails with the same error as the list.
  Json detail = Json::parse(call("GET", "/api/research/runs/a").body);
  EXPECT_EQ(detail, Json({{"error", failed["error"]}, {"ok", false}}));

  // An unreadable plugin store offers no expert, silently.
  write_file(daemon_->data_dir() / "plugins" / "broken" / "plugin.installed.json", "{");
  // The malformed journal is still in place and does not keep a new run from going through.
  std::vector<Json> got = messages(post({{"question", "btc"}}));
  EXPECT_EQ(types(got), (std::vector<std::string>{"started", "planning", "expert_plan",
                                                  "no_plan_fallback", "done"}));
  EXPECT_EQ(daemon_->stderr_text().find("research"), std::string::npos) << daemon_->stderr_text();
}

}  // namespace
}  // namespace korvend::testing
