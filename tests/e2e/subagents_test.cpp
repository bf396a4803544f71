// Scoped subagent runs as a client sees them: POST /api/subagents/run with
// the default plan and with a model plan, the confidence gate, the record each
// run leaves in subagents/subagent_runs.jsonl and its plan transitions, the
// list and detail views of that journal, and aborting a running run.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/session_client.hpp"

namespace korvend::testing {
namespace {

using Json = nlohmann::json;

// Also bounds the waits on runs started in the background. It is half the 60 seconds a slow model
// answer is held in the abort test, so a run that merely sat the answer out would miss it.
constexpr auto kRunDeadline = std::chrono::seconds(30);

// Each test gets its own daemon and fake provider. The daemon starts without the provider, so a
// test that scripts model answers calls use_model() before its first run.
class SubagentsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can take a ready daemon for
  // granted.
  void SetUp() override {
    daemon_ = std::make_unique<DaemonProcess>();
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  }

  // Restarts the daemon with the "regular" profile at the fake provider.
  void use_model() { restart_on_fake_provider(*daemon_, fake_.base_url()); }

  HttpResult call(const std::string& method, const std::string& path,
                  const std::string& body = {}) {
    return daemon_->api_call(method, path, body, kRunDeadline);
  }
  // Blocks until the run has been answered. A test that has to act while the run is going calls it
  // from std::async.
  HttpResult run(const Json& body) { return call("POST", "/api/subagents/run", body.dump()); }

  std::filesystem::path journal() const {
    return daemon_->data_dir() / "subagents" / "subagent_runs.jsonl";
  }
  std::vector<Json> journal_records() const { return read_json_lines(journal()); }
  // Holds the transitions of whatever sessions the daemon has logged, so a test after one run
  // filters on `session_id`.
  std::vector<Json> transitions() const {
    return read_json_lines(daemon_->data_dir() / "audit" / "plan_transitions.jsonl");
  }
  // Turns each event into "<type> <group_index>", so {"type":"handoff","group_index":1} becomes
  // "handoff 1" and a whole run compares as one ordered list. The answer must hold an `events`
  // array whose entries have a string type and an integer group index.
  static std::vector<std::string> event_types(const Json& answer) {
    std::vector<std::string> out;
    for (const Json& event : answer["events"]) {
      out.push_back(event["type"].get<std::string>() + " " +
                    std::to_string(event["group_index"].get<int>()));
    }
    return out;
  }

  // Declared before `daemon_` and so destroyed after it: the provider outlives the daemon that
  // sends it requests.
  FakeProvider fake_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(SubagentsTest, DefaultPlanRunsThreeTasksInTwoGroups) {
  // The padding must be gone from everything derived from the goal: the prompts, the journal
  // record and the transition detail below all say "check BTC".
  HttpResult result = run({{"goal", "  check BTC  "}});
  ASSERT_EQ(result.status, 200) << result.body;
  Json answer = Json::parse(result.body);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["plan_source"], "deterministic");
  EXPECT_EQ(answer["llm_plan_error"], nullptr);
  EXPECT_EQ(answer["llm_usage"], nullptr);
  std::string session = answer["session_id"];
  // With no `session_id` in the body the daemon makes one: "task_" and a random (version 4) UUID,
  // whose third block starts with 4 and whose fourth starts with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      session,
      std::regex("task_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << session;
  EXPECT_EQ(answer["plan"]["groups"],
            Json::parse(R"([["workspace_context","memory_context"],["risk_challenger"]])"));
  // One start per group, then one handoff per task in it: two for group 0 and one for group 1.
  EXPECT_EQ(event_types(answer),
            (std::vector<std::string>{"group_started 0", "handoff 0", "handoff 0",
                                      "group_started 1", "handoff 1"}));
  const Json& report = answer["report"];
  EXPECT_EQ(report["handoffs"].size(), 3u);
  EXPECT_EQ(report["group_results"].size(), 2u);
  // The handoffs stand in the order the plan lists the tasks.
  EXPECT_EQ(report["handoffs"][0]["task_id"], "workspace_context");
  EXPECT_EQ(report["handoffs"][1]["task_id"], "memory_context");
  // Only the start is compared, which is the first task's handoff. Its 0.60 is the confidence that
  // the gate test sets against its thresholds.
  EXPECT_TRUE(report["merged_context"].get<std::string>().starts_with(
      "workspace_context: workspace_analyst completed baseline handoff for scoped prompt: Extract "
      "bounded workspace and UI context relevant to: check BTC (confidence=0.60)\n"))
      << report["merged_context"];

  std::vector<Json> records = journal_records();
  // A finished run leaves a single line with its final status, not one line for the start and
  // another for the end.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["session_id"], session);
  EXPECT_EQ(records[0]["goal"], "check BTC");
  EXPECT_EQ(records[0]["status"], "completed");
  EXPECT_TRUE(records[0].contains("report"));
  // contains() is used because indexing a non-const Json would add the missing key as null.
  EXPECT_FALSE(records[0].contains("error"));
  EXPECT_TRUE(records[0]["completed_at_ms"].is_number());

  // Keeps the log's order, so the comparison also checks that the start was written before the
  // completion.
  std::vector<std::pair<std::string, std::string>> phases;
  for (const Json& t : transitions()) {
    if (t["session_id"] == session) phases.emplace_back(t["phase"], t["detail"]);
  }
  EXPECT_EQ(phases, (std::vector<std::pair<std::string, std::string>>{
                        {"subagents_started", "goal=check BTC;tasks=3"},
                        {"subagents_completed", "handoffs=3"}}));

  EXPECT_EQ(call("GET", "/api/subagents/runs/" + session).status, 200);
  EXPECT_EQ(Json::parse(call("GET", "/api/subagents/runs/" + session).body)["run"]["status"],
            "completed");
}

TEST_F(SubagentsTest, BadBodiesWriteNothing) {
  // Blank once trimmed, the goal is refused by the daemon's own check, with a JSON error. A body
  // with no goal at all fails earlier, while it is deserialized, and gets 422 with plain text.
  HttpResult blank = run({{"goal", "   "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, R"({"error":"goal_required","ok":false})");
  HttpResult missing = run({{"session_id", "s"}});
  EXPECT_EQ(missing.status, 422);
  // rfind with position 0 matches only at the start, so this is a prefix test and the rest of the
  // message is left open.
  EXPECT_EQ(missing.body.rfind("Failed to deserialize the JSON body", 0), 0u) << missing.body;
  EXPECT_TRUE(journal_records().empty());
  EXPECT_TRUE(transitions().empty());
}

// Text fields over their limits are refused before the run starts; a field
// at its limit runs.
TEST_F(SubagentsTest, OversizedFieldsAreRefusedAndWriteNothing) {
  const std::string at_goal_limit(32 * 1024, 'g');
  const std::string id_over(257, 's');
  // Counted in bytes: 10923 three-byte characters are 32769 bytes.
  std::string euro_goal;
  // The character count is far under the limit, so only a count of bytes refuses this goal. One
  // character fewer, 10922, would be 32766 bytes and fit.
  for (int i = 0; i < 10923; ++i) euro_goal += "\u20ac";
  // `body` is what is posted. The other members make up the expected refusal, which names the
  // field and its limit as well as the error text.
  struct Case {
    Json body;
    std::string field, error;
    std::size_t limit;
  } cases[] = {
      {{{"goal", at_goal_limit + "g"}}, "goal", "goal is longer than 32768 bytes", 32768},
      {{{"goal", euro_goal}}, "goal", "goal is longer than 32768 bytes", 32768},
      {{{"goal", "g"}, {"session_id", id_over}},
       "session_id",
       "session_id is longer than 256 bytes",
       256},
      {{{"goal", "g"}, {"context_refs", std::vector<std::string>(65, "r")}},
       "context_refs",
       "context_refs has more than 64 entries",
       64},
      {{{"goal", "g"}, {"context_refs", {"r", id_over}}},
       "context_refs",
       "an entry of context_refs is longer than 256 bytes",
       256},
  };
  for (const Case& c : cases) {
    HttpResult refused = run(c.body);
    EXPECT_EQ(refused.status, 400) << c.field;
    // Comparing text works because nlohmann's default object keeps its keys sorted, so dump()
    // gives error, field, limit, ok whatever order they are written in here.
    EXPECT_EQ(
        refused.body,
        Json({{"error", c.error}, {"field", c.field}, {"limit", c.limit}, {"ok", false}}).dump());
  }
  EXPECT_TRUE(journal_records().empty());
  EXPECT_TRUE(transitions().empty());

  // All the limits are met at once: a goal of 32768 bytes, an id of 256, and 64 references of 256
  // bytes each. Being accepted shows that the limits are inclusive.
  HttpResult at_limits =
      run({{"goal", at_goal_limit},
           {"session_id", std::string(256, 's')},
           {"context_refs", std::vector<std::string>(64, std::string(256, 'r'))}});
  // The answer to a goal this long can be large, so a failure prints just its first 200 bytes.
  ASSERT_EQ(at_limits.status, 200) << at_limits.body.substr(0, 200);
  std::vector<Json> records = journal_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["goal"], at_goal_limit);
}

TEST_F(SubagentsTest, ConfidenceGate) {
  // The default plan test gets the same 0.60 confidence and completes, because it does not turn
  // routing on. Here 0.60 is under the 0.70 needed to go on unattended.
  HttpResult escalated = run({{"goal", "g"}, {"session_id", "E"}, {"enable_routing", true}});
  ASSERT_EQ(escalated.status, 202) << escalated.body;
  Json answer = Json::parse(escalated.body);
  const std::string reason =
      "confidence 0.60 is below auto-proceed threshold 0.70 \u2014 human review required";
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["status"], "escalated");
  EXPECT_EQ(answer["error"], "handoff escalated: " + reason);
  EXPECT_FALSE(answer.contains("report"));
  // The first gated handoff ends the run: it is replaced by the escalation, and group 1 never
  // starts.
  EXPECT_EQ(event_types(answer),
            (std::vector<std::string>{"group_started 0", "escalate_to_human 0"}));
  EXPECT_EQ(answer["events"][1]["reason"], reason);
  std::vector<Json> records = journal_records();
  ASSERT_EQ(records.size(), 1u);
  // The journal calls the run "failed" where the client's answer says "escalated"; the shared
  // error text ties the two together.
  EXPECT_EQ(records[0]["status"], "failed");
  EXPECT_EQ(records[0]["error"], answer["error"]);
  EXPECT_FALSE(records[0].contains("report"));

  // With the bar lowered to 0.5 the same 0.60 passes, so all three tasks hand off.
  HttpResult lower = run({{"goal", "g"},
                          {"enable_routing", true},
                          {"routing_auto_proceed_above", 0.5},
                          {"routing_escalate_below", 0.3}});
  ASSERT_EQ(lower.status, 200) << lower.body;
  EXPECT_EQ(Json::parse(lower.body)["report"]["handoffs"].size(), 3u);
}

TEST_F(SubagentsTest, JournalViews) {
  // Before any run the list is an empty success, while asking for a single run is an error.
  EXPECT_EQ(call("GET", "/api/subagents/runs").body, R"({"count":0,"ok":true,"runs":[]})");
  EXPECT_EQ(call("GET", "/api/subagents/runs/A").body, R"({"error":"run not found","ok":false})");

  // Builds one journal line by hand, so the views can be tested without runs. The timestamps are
  // the same on every line, so the order the views show can only come from the lines' places in
  // the file.
  auto line = [](const std::string& session, const std::string& goal) {
    return Json{{"session_id", session},
                {"goal", goal},
                {"status", "completed"},
                {"started_at_ms", 1},
                {"completed_at_ms", 2},
                {"plan",
                 {{"root_goal", goal},
                  {"tasks", Json::array()},
                  {"groups", Json::array()},
                  {"synthesizer_prompt", "s"}}}}
               .dump() +
           "\n";
  };
  write_file(journal(), line("A", "a1") + line("A", "a2") + line("B", "b") + line("A", "a3"));
  Json list = Json::parse(call("GET", "/api/subagents/runs").body);
  // Four lines make two entries, because a session is listed once, by its last line.
  EXPECT_EQ(list["count"], 2);
  ASSERT_EQ(list["runs"].size(), 2u);
  // A's last line, a3, is the newest in the file, so A comes ahead of B although B's line was
  // written after A's first two.
  EXPECT_EQ(list["runs"][0]["goal"], "a3");
  EXPECT_EQ(list["runs"][1]["goal"], "b");
  EXPECT_EQ(
      Json::parse(call("GET", "/api/subagents/runs?limit=1&offset=1").body)["runs"][0]["goal"],
      "b");
  EXPECT_EQ(Json::parse(call("GET", "/api/subagents/runs/A").body)["run"]["goal"], "a3");

  // One unreadable line makes both views report an error, even though A's own record before it is
  // intact. The status stays 200, so a client has to look at `ok`.
  write_file(journal(), line("A", "a1") + "not json\n");
  for (const char* path : {"/api/subagents/runs", "/api/subagents/runs/A"}) {
    HttpResult broken = call("GET", path);
    EXPECT_EQ(broken.status, 200);
    Json body = Json::parse(broken.body);
    EXPECT_EQ(body["ok"], false) << path;
    EXPECT_TRUE(body["error"].is_string()) << path;
  }
}

TEST_F(SubagentsTest, ModelPlans) {
  use_model();
  // An answer without braces: the default plan, with the reason.
  fake_.enqueue(kOpenAiChatPath, openai_text_answer("no plan today", 3, 2));
  // The queued answer goes to the run's first request, the one for a plan. The children's requests
  // come after it and get this default.
  fake_.set_default(kOpenAiChatPath, openai_text_answer("child done", 1, 1));
  HttpResult fallback = run({{"goal", "g"}});
  ASSERT_EQ(fallback.status, 200) << fallback.body;
  Json answer = Json::parse(fallback.body);
  EXPECT_EQ(answer["plan_source"], "deterministic");
  EXPECT_EQ(answer["llm_plan_error"], "subagent plan JSON object not found");
  // An answer that gave no plan reports no usage, unlike the fenced plan below.
  EXPECT_EQ(answer["llm_usage"], nullptr);
  EXPECT_EQ(answer["plan"]["tasks"].size(), 3u);

  Json planning = fake_.requests_to(kOpenAiChatPath).at(0).json();
  // The planner's input is JSON text inside the last message's content, so it takes a second
  // parse.
  Json user = Json::parse(planning["messages"].back()["content"].get<std::string>());
  EXPECT_EQ(user["goal"], "g");
  for (const Json& tool : user["available_child_tools"]) {
    // Only tools that may run unattended are offered to children.
    EXPECT_TRUE(tool["tool_name"] == "memory_search" ||
                tool["tool_name"] == "workspace_fetchContextRef")
        << tool;
  }

  // A fenced plan is taken with its usage.
  fake_.enqueue(kOpenAiChatPath,
                openai_text_answer("```json\n{\"root_goal\":\"rg\",\"tasks\":[{\"id\":\"only\","
                                   "\"role\":\"solo\",\"prompt\":\"p\"}]}\n```",
                                   7, 5));
  HttpResult planned = run({{"goal", "g"}});
  ASSERT_EQ(planned.status, 200) << planned.body;
  answer = Json::parse(planned.body);
  EXPECT_EQ(answer["plan_source"], "llm");
  EXPECT_EQ(answer["llm_plan_error"], nullptr);
  EXPECT_TRUE(answer["llm_usage"].is_object()) << answer["llm_usage"];
  // A lone task with no dependencies makes a single group.
  EXPECT_EQ(answer["plan"]["groups"], Json::parse(R"([["only"]])"));
  EXPECT_EQ(answer["report"]["handoffs"][0]["task_id"], "only");
}

// Each child's first message carries its own task: its prompt, the root
// goal, its context scope and, in a later group, the handoffs of the first.
TEST_F(SubagentsTest, ChildrenAreSentTheirTasksAndTheHandoffsBeforeThem) {
  use_model();
  // The plan names no groups. The daemon derives them from `depends_on`: charts and news wait for
  // nothing and form group 0, and verdict waits for both and forms group 1. The root goal differs
  // from the posted "g", so the messages show which of the two the children are given.
  Json plan = {{"root_goal", "judge the breakout"},
               {"tasks",
                {{{"id", "charts"}, {"role", "chartist"}, {"prompt", "read the daily chart"}},
                 {{"id", "news"},
                  {"role", "reader"},
                  {"prompt", "collect the headlines"},
                  {"context_scope", {"memory_pack"}}},
                 {{"id", "verdict"},
                  {"role", "judge"},
                  {"prompt", "weigh both findings"},
                  {"depends_on", {"charts", "news"}},
                  {"context_scope", {"handoff:charts", "handoff:news"}}}}}};
  fake_.enqueue(kOpenAiChatPath, openai_text_answer(plan.dump(), 3, 2));
  fake_.set_default(kOpenAiChatPath, openai_text_answer("child finding", 1, 1));
  HttpResult result = run({{"goal", "g"}});
  ASSERT_EQ(result.status, 200) << result.body;
  EXPECT_EQ(Json::parse(result.body)["plan"]["groups"],
            Json::parse(R"([["charts","news"],["verdict"]])"));

  // The first user message of each child's model request, by its task line.
  std::map<std::string, std::string> first_messages;
  // The planning request is in this list too, but its user message is JSON and does not start with
  // "Task ", so it adds nothing to the map.
  for (const ReceivedRequest& request : fake_.requests_to(kOpenAiChatPath)) {
    Json body = request.json();
    for (const Json& message : body["messages"]) {
      if (message["role"] != "user") continue;
      std::string text = message["content"];
      // Takes the word after the five characters of "Task ". In "Task charts (chartist)" the next
      // space is at 11, so substr(5, 6) gives "charts".
      if (text.starts_with("Task ")) first_messages[text.substr(5, text.find(' ', 5) - 5)] = text;
      break;
    }
  }
  // The children answer in plain text without calling a tool, so each handoff carries this note
  // and the low confidence of 0.40.
  const std::string review =
      "? Agentic loop produced no successful tool results \u2014 manual review recommended.";
  // charts has no context scope and no dependencies, so its message ends after the goal. A child
  // that sent no request would read as an empty string here and fail the comparison.
  EXPECT_EQ(first_messages["charts"],
            "Task charts (chartist): read the daily chart\nGoal: judge the breakout");
  EXPECT_EQ(first_messages["news"],
            "Task news (reader): collect the headlines\nGoal: judge the breakout\n"
            "Context scope: memory_pack");
  EXPECT_EQ(first_messages["verdict"],
            "Task verdict (judge): weigh both findings\nGoal: judge the breakout\n"
            "Context scope: handoff:charts, handoff:news\n"
            "Handoffs from earlier tasks:\n"
            "charts: child finding (confidence=0.40)\n" +
                review + "\nnews: child finding (confidence=0.40)\n" + review);
}

// A run started while the kill switch is armed is answered at once,
// cancelled and naming the switch, in the shape of every run's answer: no
// plan was made and nothing ran.
TEST_F(SubagentsTest, ARunStartedWhileTheSwitchIsArmedIsAnsweredInFull) {
  use_model();
  ASSERT_EQ(call("POST", "/api/kill_switch", R"({"reason":"stop"})").status, 200);
  HttpResult result = run({{"goal", "g"}, {"session_id", "A"}});
  ASSERT_EQ(result.status, 200) << result.body;
  // The whole object is compared, so an extra key such as `report` would fail as well as a missing
  // one.
  EXPECT_EQ(Json::parse(result.body),
            Json::parse(R"({"ok":false,"session_id":"A","status":"cancelled",
                "error":"kill switch engaged: stop","plan_source":"deterministic",
                "llm_usage":null,"llm_plan_error":null,
                "plan":{"groups":[],"root_goal":"","synthesizer_prompt":"","tasks":[]},
                "events":[]})"));
  EXPECT_TRUE(fake_.requests_to(kOpenAiChatPath).empty());
  std::vector<Json> records = journal_records();
  // Although nothing ran, the cancelled run is still journaled.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], "cancelled");
}

// A model that drops the connection mid-answer: the plan's error and the
// failed task's name the transfer's failure after the request's own words,
// as a session run's error does.
TEST_F(SubagentsTest, AFailedModelRequestIsNamedWithItsCause) {
  use_model();
  FakeAnswer cut;
  cut.headers = {{"content-type", "application/json"}};
  // The body stops inside its first key, so there is never a complete JSON answer to read.
  cut.chunks = std::vector<StreamChunk>{{std::chrono::milliseconds(0), "{\"choi"}};
  cut.close_mid_stream = true;
  // As the default it breaks the planning request and the children's alike. The failed plan does
  // not end the run; a task's failure does, which is why the answer has both errors.
  fake_.set_default(kOpenAiChatPath, cut);
  HttpResult result = run({{"goal", "g"}, {"session_id", "C"}});
  ASSERT_EQ(result.status, 500) << result.body;
  Json answer = Json::parse(result.body);
  const std::string cause = "transfer closed with outstanding read data remaining";
  // value() gives "" for a missing key, which then fails the search below with a readable message.
  const std::string plan_error = answer.value("llm_plan_error", "");
  EXPECT_NE(plan_error.find(cause), std::string::npos) << plan_error;
  const std::string error = answer.value("error", "");
  // The task's id is left open because both children of group 0 get the broken answer.
  EXPECT_TRUE(error.starts_with("task ") && error.find(cause) != std::string::npos) << error;
  std::vector<Json> records = journal_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["error"], error);
}

TEST_F(SubagentsTest, AbortingARunningRun) {
  use_model();
  fake_.enqueue(kOpenAiChatPath, openai_text_answer("no plan", 1, 1));
  // Holds the children's answers longer than kRunDeadline, so a run that ends in time was cut
  // short.
  fake_.set_default(kOpenAiChatPath,
                    openai_text_answer("slow", 1, 1).after(std::chrono::seconds(60)));
  auto running = std::async(std::launch::async, [this] {
    return run({{"goal", "g"}, {"session_id", "R"}});
  });
  // The second request can only be a child's, so the abort arrives after planning, with a child
  // waiting for its answer.
  ASSERT_TRUE(fake_.wait_for_requests(2, std::chrono::seconds(10)));
  EXPECT_EQ(call("POST", "/api/subagents/runs/R/abort").body,
            R"({"aborted":true,"cancelled_running":true,"ok":true,"session_id":"R"})");
  ASSERT_EQ(running.wait_for(kRunDeadline), std::future_status::ready);
  HttpResult result = running.get();
  ASSERT_EQ(result.status, 200) << result.body;
  Json answer = Json::parse(result.body);
  EXPECT_EQ(answer["status"], "cancelled");
  EXPECT_EQ(answer["error"], "subagent run aborted");
  // Group 0 had started, but neither of its children got as far as a handoff.
  EXPECT_EQ(event_types(answer), std::vector<std::string>{"group_started 0"});
  std::vector<Json> records = journal_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], "cancelled");
  EXPECT_FALSE(records[0].contains("report"));

  // Aborting an unknown id succeeds too; `cancelled_running` alone tells whether a run was
  // reached.
  EXPECT_EQ(call("POST", "/api/subagents/runs/nope/abort").body,
            R"({"aborted":true,"cancelled_running":false,"ok":true,"session_id":"nope"})");

  // A newer run with the same session id cancels the older one and keeps
  // its own entry: the abort that follows reaches the newer run.
  auto status_of = [](std::future<HttpResult>& run) {
    // An EXPECT, since gtest's ASSERT macros need a function that returns void. get() empties the
    // future, so this works once per run.
    EXPECT_EQ(run.wait_for(kRunDeadline), std::future_status::ready);
    return Json::parse(run.get().body)["status"];
  };
  // Each run asks for its plan, then starts group 0's two children.
  size_t seen = fake_.requests_to(kOpenAiChatPath).size();
  fake_.enqueue(kOpenAiChatPath, openai_text_answer("no plan", 1, 1));
  auto older = std::async(std::launch::async, [this] {
    return run({{"goal", "g"}, {"session_id", "S"}});
  });
  // Three requests are the plan's and the two children's. Waiting for all of them also keeps the
  // next queued answer for the newer run's planning request, as the older run has no more to send.
  ASSERT_TRUE(fake_.wait_for_requests(seen + 3, std::chrono::seconds(10)));
  fake_.enqueue(kOpenAiChatPath, openai_text_answer("no plan", 1, 1));
  auto newer = std::async(std::launch::async, [this] {
    return run({{"goal", "g"}, {"session_id", "S"}});
  });
  // No abort has been posted yet, so only the newer run's start can have cancelled this one.
  EXPECT_EQ(status_of(older), "cancelled");
  // Three requests from each of the two runs: the newer one's children are now waiting as well.
  ASSERT_TRUE(fake_.wait_for_requests(seen + 6, std::chrono::seconds(10)));
  EXPECT_EQ(call("POST", "/api/subagents/runs/S/abort").body,
            R"({"aborted":true,"cancelled_running":true,"ok":true,"session_id":"S"})");
  EXPECT_EQ(status_of(newer), "cancelled");

  // The kill switch stops a running run too.
  seen = fake_.requests_to(kOpenAiChatPath).size();
  fake_.enqueue(kOpenAiChatPath, openai_text_answer("no plan", 1, 1));
  auto killed = std::async(std::launch::async, [this] {
    return run({{"goal", "g"}, {"session_id", "K"}});
  });
  // The switch must find the run under way. Armed before the start, it gives the bare "kill switch
  // engaged: stop" instead, without the abort in front.
  ASSERT_TRUE(fake_.wait_for_requests(seen + 3, std::chrono::seconds(10)));
  ASSERT_EQ(call("POST", "/api/kill_switch", R"({"reason":"stop"})").status, 200);
  ASSERT_EQ(killed.wait_for(kRunDeadline), std::future_status::ready);
  Json answer_killed = Json::parse(killed.get().body);
  EXPECT_EQ(answer_killed["status"], "cancelled");
  // Cut short by the switch, the run names it.
  EXPECT_EQ(answer_killed["error"], "subagent run aborted: kill switch engaged: stop");
}

}  // namespace
}  // namespace korvend::testing
