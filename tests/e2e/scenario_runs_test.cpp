// Scenario suite runs as a client starts them: the refusals of the run
// route (sources, plugin suites, validation), the records a run leaves in
// eval_runs.jsonl without a planner, and runs against the scripted fake
// provider: passing and failing turns, refused calls (hard-deny prefixes and
// a confirm-class host capability that nobody can approve), and the judge.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/provider_daemon_test.hpp"
#include "tests/support/session_client.hpp"

namespace korvend::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b. It has no
// anchors or capture groups, so it can be set into a larger pattern without shifting that
// pattern's group numbers.
constexpr char kUuid[] = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// Builds a suite case with a single turn. The keys of `turn_extra` are merged beside the prompt,
// and a "prompt" key among them would replace it.
Json one_turn_case(const std::string& id, const std::string& prompt, Json turn_extra = {}) {
  Json turn = {{"prompt", prompt}};
  // The default `{}` makes a null value, not an empty object, and update() throws on anything but
  // an object.
  if (turn_extra.is_object()) turn.update(turn_extra);
  return {{"case_id", id}, {"turns", {turn}}};
}

// Each test starts a daemon with one of the two start methods before it uses `client_`, then posts
// a suite with start_run() and polls the run's journal through finished_lines(). Records are read
// from the file on disk, not from the HTTP answer, which comes while the run is still going.
class ScenarioRunsTest : public ProviderDaemonTest {
 protected:
  void start_without_planner() {
    daemon_ = std::make_unique<DaemonProcess>();
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
    client_ = std::make_unique<SessionClient>(*daemon_);
  }
  // `agent` holds extra agent settings, such as hard-deny prefixes. Answers are queued on `fake_`
  // by the test itself, before it starts the run that uses them up.
  void start_on_fake_provider(Json agent = Json::object()) {
    daemon_ = start_daemon_on_fake_provider(fake_.base_url(), std::move(agent));
    client_ = std::make_unique<SessionClient>(*daemon_);
  }

  // Hands back the raw answer whatever its status, so refusals can be checked with it as well as
  // accepted runs.
  HttpResult run(const Json& body) {
    return client_->call("POST", "/api/evals/scenarios/run", body.dump());
  }
  // Starts a run and returns its id; fails the test unless it answered 202.
  std::string start_run(const Json& body) {
    HttpResult r = run(body);
    EXPECT_EQ(r.status, 202) << r.body;
    std::smatch m;
    // The whole body must match, so an additional field fails the test. Group 1 is the full run
    // id, prefix and UUID. The `re` delimiters are needed because the pattern itself contains
    // `)"`, which would end a plain raw string.
    EXPECT_TRUE(std::regex_match(r.body, m,
                                 std::regex(std::string(R"re(\{"run_id":"(eval_scn_run_)re") +
                                            kUuid + R"re()","status":"running"\})re")))
        << r.body;
    // A failed match leaves `m` empty and the test goes on after EXPECT_TRUE, so the group is read
    // only if it is there; otherwise the id is an empty string.
    return m.size() > 1 ? m[1].str() : std::string();
  }
  std::filesystem::path eval_runs() const {
    return daemon_->data_dir() / "evals" / "eval_runs.jsonl";
  }
  // The run's journal lines once its "completed" line is there.
  std::vector<Json> finished_lines(const std::string& run_id) {
    // Rereads the whole journal every 20 ms for up to 30 s. Lines keep their file order, so
    // callers find the "running" record first and the "completed" one last.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<Json> lines;
      if (std::filesystem::exists(eval_runs())) {
        for (const std::string& line : read_lines(eval_runs())) {
          // Parsing without exceptions lets a line that is still being written come back as a
          // discarded value. It is no object, so it is skipped here and read again in the next
          // round.
          Json record = Json::parse(line, nullptr, false);
          if (record.is_object() && record["run_id"] == run_id) lines.push_back(record);
        }
      }
      if (!lines.empty() && lines.back()["status"] == "completed") return lines;
      std::this_thread::sleep_for(20ms);
    }
    // The empty result makes a caller's size check stop the test before it indexes into missing
    // lines.
    ADD_FAILURE() << "run " << run_id << " did not complete\n" << daemon_->stderr_text();
    return {};
  }
  // Null when the run did not complete in time; the failure has been recorded by then.
  Json completed_report(const std::string& run_id) {
    std::vector<Json> lines = finished_lines(run_id);
    return lines.empty() ? Json() : lines.back()["scenario_report"];
  }
};

// Sends requests that must be refused, shows that none of them left a journal, and then runs a
// suite of the same plugin to prove that the setup itself was sound.
TEST_F(ScenarioRunsTest, RefusalsStartNothing) {
  start_without_planner();
  const std::filesystem::path plugins = daemon_->data_dir() / "plugins";
  // Writes a plugin's state and suite files straight into the data directory. The daemon is
  // already up by then, so the test relies on it picking them up without a restart.
  auto install = [&](const std::string& id, bool enabled) {
    Json suites = Json::array();
    // One entry for each way a suite path can turn out: a good file, a missing one, a climb out of
    // the plugin, a name that merely contains "..", an absolute path, and a file with unfit
    // content.
    for (auto [suite, path] :
         std::vector<std::pair<std::string, std::string>>{{"ok", "suites/ok.json"},
                                                          {"gone", "suites/none.json"},
                                                          {"up", "../x.json"},
                                                          {"dots", "x..json"},
                                                          {"abs", "/etc/x.json"},
                                                          {"bad", "suites/bad.json"}}) {
      suites.push_back({{"id", suite}, {"path", path}});
    }
    Json state = {{"manifest",
                   {{"id", id},
                    {"name", id},
                    {"version", "1.2.0"},
                    {"description", ""},
                    {"eval_suites", suites}}},
                  {"enabled", enabled}};
    write_file(plugins / id / "plugin.installed.json", state.dump());
    write_file(plugins / id / "suites" / "ok.json",
               Json{{"suite_id", "from-plugin"}, {"cases", {one_turn_case("c1", "hi")}}}.dump());
    // Well-formed JSON of the wrong shape: `suite_id` is a number and there are no cases.
    write_file(plugins / id / "suites" / "bad.json", "{\"suite_id\":1}");
  };
  install("p", true);
  install("q", false);
  // The targets of "up" and "dots" do exist: `../x.json` seen from plugin p is this file. Their
  // refusal can therefore not come from a missing file, which would answer 404.
  write_file(plugins / "x.json", "{}");
  write_file(plugins / "p" / "x..json", "{}");

  // In a raw string the backslashes stay, so this is the body byte for byte, with the quotes
  // around regression escaped as JSON needs.
  const std::string source_error =
      R"({"error":"Either (plugin_id and suite_id), suite, or suite_id=\"regression\" must be )"
      R"(provided, but not both"})";
  const std::string path_error =
      R"({"error":"invalid suite path: path traversal or absolute path not allowed"})";
  // Valid on its own, so the rows that combine it with other sources are refused for the
  // combination alone.
  Json good = {{"suite_id", "s"}, {"cases", {one_turn_case("c1", "hi")}}};
  // The first case is fine and the second is not, which shows that validation goes on past the
  // first case and names the one at fault.
  Json second_without_turns = {
      {"suite_id", "s"},
      {"cases", {one_turn_case("c1", "hi"), {{"case_id", "c2"}, {"turns", Json::array()}}}}};
  // Bodies are compared exactly. "Regression" with a capital is no known source, while
  // "regression" is accepted as one and then fails validation for its empty case list. Unknown or
  // disabled plugins and missing suites answer 404; refused paths answer 500.
  const struct {
    Json body;
    int status;
    std::string answer;
  } cases[] = {
      {{{"plugin_id", "p"}, {"suite", good}}, 400, source_error},
      {{{"plugin_id", "p"}, {"suite_id", "ok"}, {"suite", good}}, 400, source_error},
      {{{"suite", good}, {"suite_id", "x"}}, 400, source_error},
      {{{"suite_id", "Regression"}}, 400, source_error},
      {{{"plugin_id", "p"}}, 400, source_error},
      {Json::object(), 400, source_error},
      {{{"suite_id", "regression"}},
       400,
       R"({"error":"Scenario suite validation failed: cases list cannot be empty"})"},
      {{{"suite", second_without_turns}},
       400,
       R"({"error":"Scenario suite validation failed: case 'c2' must have at least 1 turn"})"},
      {{{"suite", {{"suite_id", "s"}, {"cases", Json::array()}}}},
       400,
       R"({"error":"Scenario suite validation failed: cases list cannot be empty"})"},
      {{{"plugin_id", "q"}, {"suite_id", "ok"}},
       404,
       R"({"error":"Plugin 'q' not found or disabled"})"},
      {{{"plugin_id", "nope"}, {"suite_id", "ok"}},
       404,
       R"({"error":"Plugin 'nope' not found or disabled"})"},
      {{{"plugin_id", "p"}, {"suite_id", "x"}},
       404,
       R"({"error":"Suite 'x' not found in plugin 'p'"})"},
      {{{"plugin_id", "p"}, {"suite_id", "gone"}},
       404,
       Json{{"error", "Suite file not found at " + (plugins / "p" / "suites/none.json").string()}}
           .dump()},
      {{{"plugin_id", "p"}, {"suite_id", "up"}}, 500, path_error},
      {{{"plugin_id", "p"}, {"suite_id", "dots"}}, 500, path_error},
      {{{"plugin_id", "p"}, {"suite_id", "abs"}}, 500, path_error},
  };
  for (const auto& c : cases) {
    HttpResult r = run(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.body, c.answer) << c.body.dump();
  }
  HttpResult bad = run({{"plugin_id", "p"}, {"suite_id", "bad"}});
  EXPECT_EQ(bad.status, 500);
  // Only the start of the message is fixed, as the rest is the parser's own text; rfind() with
  // position 0 tests for a prefix.
  EXPECT_EQ(
      Json::parse(bad.body)["error"].get<std::string>().rfind("failed to parse suite JSON: ", 0),
      0u)
      << bad.body;
  // The suite lacks its `suite_id`. This is refused with some 4xx status and a body that is not
  // the JSON error object of the rows above, so neither is pinned exactly.
  HttpResult unfit = run({{"suite", {{"cases", Json::array()}}}});
  EXPECT_GE(unfit.status, 400);
  EXPECT_LT(unfit.status, 500);
  EXPECT_EQ(unfit.body.find("{"), std::string::npos) << unfit.body;
  // Has to stay ahead of the run below, which creates the journal.
  EXPECT_FALSE(std::filesystem::exists(eval_runs()));

  // The plugin's own suite runs; the record names the enabled plugin.
  std::string run_id = start_run({{"plugin_id", "p"}, {"suite_id", "ok"}});
  std::vector<Json> lines = finished_lines(run_id);
  ASSERT_EQ(lines.size(), 2u);
  // The record takes the id written inside the suite file, not "ok", the id under which the
  // manifest lists it.
  EXPECT_EQ(lines[0]["suite_id"], "from-plugin");
  EXPECT_EQ(lines[0]["plugin_versions"], Json({{"p", "1.2.0"}}));
}

// Even a run that cannot reach a model is accepted, journaled twice and listed. Its first turn
// carries the error, the next is skipped, and the case counts as failed.
TEST_F(ScenarioRunsTest, WithoutAPlannerTheCaseIsInError) {
  start_without_planner();
  Json suite = {
      {"suite_id", "inline"},
      {"cases", {{{"case_id", "c1"}, {"turns", {{{"prompt", "one"}}, {{"prompt", "two"}}}}}}}};
  std::string run_id = start_run({{"suite", suite}});
  std::vector<Json> lines = finished_lines(run_id);
  ASSERT_EQ(lines.size(), 2u);
  // The record written at the start knows the number of cases, but has zero counts, no end time
  // and no report yet.
  Json running = lines[0];
  EXPECT_EQ(running["status"], "running");
  EXPECT_TRUE(running["completed_at_ms"].is_null());
  EXPECT_EQ(running["passed"], false);
  EXPECT_EQ(running["passed_count"], 0);
  EXPECT_EQ(running["failed_count"], 0);
  EXPECT_EQ(running["case_count"], 1);
  // Tied to the daemon's version string and has to change along with it.
  EXPECT_EQ(running["daemon_version"], "0.1.0-api3");
  EXPECT_FALSE(running.contains("model_profile"));
  EXPECT_FALSE(running.contains("scenario_report"));

  Json done = lines[1];
  EXPECT_EQ(done["status"], "completed");
  EXPECT_TRUE(done["completed_at_ms"].is_number_integer());
  EXPECT_EQ(done["passed"], false);
  EXPECT_EQ(done["failed_count"], 1);
  Json result = done["scenario_report"]["case_results"][0];
  EXPECT_EQ(result["status"], "error");
  EXPECT_EQ(result["error"], "no planner configured");
  // Whole turns are compared, so the skipped turn must not carry an error of its own.
  EXPECT_EQ(result["turn_results"],
            Json::parse(R"([{"status":"error","score":0.0,"error":"no planner configured"},)"
                        R"({"status":"skipped","score":0.0}])"));
  // The case score is separate from the case status: it stays at 1.0 although the case is in
  // error.
  EXPECT_EQ(result["score"]["score"], 1.0);
  std::string session = result["session_id"];
  EXPECT_TRUE(std::regex_match(session, std::regex(std::string("eval_scn_") + kUuid))) << session;
  EXPECT_EQ(client_->scalar("SELECT status FROM sessions WHERE id = '" + session + "'"), "open");

  // The journal holds two lines for this run, but the list shows it once, with its latest status.
  Json listed = client_->get_json("/api/evals/runs");
  ASSERT_EQ(listed["count"], 1);
  EXPECT_EQ(listed["runs"][0]["run_id"], run_id);
  EXPECT_EQ(listed["runs"][0]["status"], "completed");

  // With no time at all, every turn is a case timeout, and the session is
  // still made.
  suite["cases"][0]["timeout_secs"] = 0;
  result = completed_report(start_run({{"suite", suite}}))["case_results"][0];
  EXPECT_EQ(result["status"], "error");
  EXPECT_EQ(result["error"], "case timeout");
  // Unlike the missing planner above, which skips the second turn, the timeout is reported on
  // both.
  for (const Json& turn : result["turn_results"]) {
    EXPECT_EQ(turn, Json::parse(R"({"status":"error","score":0.0,"error":"case timeout"})"));
  }
  EXPECT_EQ(client_->scalar("SELECT count(*) FROM sessions WHERE id = '" +
                            result["session_id"].get<std::string>() + "'"),
            "1");
}

// Queued answers are used in order across the whole run: two planner steps and the judge for
// "found", then one planner step for "missed". Adding a model request to either case shifts all
// the answers after it.
TEST_F(ScenarioRunsTest, TurnsAreScoredAndJudged) {
  start_on_fake_provider();
  // Case "found": one memory_search, then "done"; then the judge's verdict.
  fake_.enqueue(kOpenAiChatPath,
                openai_tool_calls_stream({{"call_1", "memory_search", {{"query", "x"}}}}));
  fake_.enqueue(kOpenAiChatPath, openai_text_stream({"done"}, 20, 2));
  // The judge's answer comes whole, not as a stream, and its verdict is JSON inside the text.
  fake_.enqueue(kOpenAiChatPath,
                openai_text_answer(R"({"dimensions":[{"dimension":"goal","score":4,)"
                                   R"("reasoning":"r"}],"notes":""})",
                                   1, 1));
  // Case "missed": an answer without the expected tool.
  fake_.enqueue(kOpenAiChatPath, openai_text_stream({"plain"}, 20, 2));
  Json expect_search = {{"expectations", {{"expected_tools", {"memory_search"}}}}};
  Json found = one_turn_case("found", "find it", expect_search);
  // Only this case has a rubric, so only this one is judged.
  found["answer_rubric"] = "finds it";
  Json suite = {{"suite_id", "scored"},
                {"cases", {found, one_turn_case("missed", "no tools", expect_search)}}};
  std::vector<Json> lines = finished_lines(start_run({{"suite", suite}}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["model_profile"], "m");
  Json report = lines[1]["scenario_report"];
  EXPECT_EQ(report["passed_count"], 1);
  EXPECT_EQ(report["failed_count"], 1);

  Json first = report["case_results"][0];
  EXPECT_EQ(first["status"], "pass");
  EXPECT_EQ(first["turn_results"],
            Json::parse(R"([{"status":"pass","score":1.0,"final_text":"done"}])"));
  EXPECT_EQ(first["judge_rubric"], "finds it");
  // The verdict has a single dimension scored 4, which gives 4.0, and that dimension's reasoning
  // becomes the explanation.
  EXPECT_EQ(first["judge_score"], 4.0);
  EXPECT_EQ(first["judge_explanation"], "r");
  std::vector<ReceivedRequest> requests = fake_.requests_to(kOpenAiChatPath);
  // Guards the access to requests[2], the judge's request, which follows the two planner steps of
  // "found".
  ASSERT_GE(requests.size(), 3u);
  std::string judge_prompt;
  Json judge_request = requests[2].json();
  for (const Json& m : judge_request["messages"]) {
    if (m["role"] == "user") judge_prompt = m["content"].get<std::string>();
  }
  // The session's UUID follows this prefix and differs from run to run, so the start and the
  // history section are checked separately.
  EXPECT_EQ(judge_prompt.rfind("# Trajectory\nSession eval_scn_", 0), 0u) << judge_prompt;
  EXPECT_NE(judge_prompt.find("# Conversation History:\nTurn 1:\nFinal Text: done\n"),
            std::string::npos)
      << judge_prompt;

  Json second = report["case_results"][1];
  EXPECT_EQ(second["status"], "fail");
  EXPECT_EQ(second["turn_results"][0]["status"], "fail");
  // Missing the one expected tool costs 0.2 of the full 1.0, and the turn fails.
  EXPECT_EQ(second["turn_results"][0]["score"], 0.8);
  EXPECT_EQ(second["turn_results"][0]["final_text"], "plain");
  EXPECT_FALSE(second.contains("judge_rubric"));
  EXPECT_FALSE(second.contains("judge_score"));
}

// Two ways a call is refused with nobody there to approve it: a name matching a denied prefix, as
// memory_search matches "memory_", and a host capability that asks for confirmation. Both cost the
// turn the same.
TEST_F(ScenarioRunsTest, RefusedCallsCountAgainstTurnAndCase) {
  // A refused call ends its turn: no further planner request.
  start_on_fake_provider({{"hard_deny_prefixes", {"memory_"}}});
  Json capability = {{"id", "widget.place"},
                     {"tool_name", "widget_place"},
                     {"description", "places a widget"},
                     {"schema", Json::object()},
                     {"risk", "write"},
                     {"surface", {"host"}},
                     {"execution_policy", "confirm"},
                     {"execution_class", "frontend_local"},
                     {"connector_id", "host"}};
  // Registration comes before the run so that the daemon knows widget_place when the model calls
  // it.
  HttpResult registered = client_->call("POST", "/api/hosts/register",
                                        Json{{"host_id", "desk"},
                                             {"device_label", "Desk"},
                                             {"capabilities", Json::array()},
                                             {"custom_capabilities", {capability}}}
                                            .dump());
  ASSERT_EQ(registered.status, 200) << registered.body;

  fake_.enqueue(kOpenAiChatPath,
                openai_tool_calls_stream({{"call_1", "memory_search", {{"query", "x"}}}}));
  // One answer per case is enough because a refusal ends the turn. If the first case asked the
  // model again, it would take this answer, which is meant for the second.
  fake_.enqueue(kOpenAiChatPath,
                openai_tool_calls_stream({{"call_2", "widget_place", Json::object()}}));
  Json suite = {
      {"suite_id", "refused"},
      {"cases", {one_turn_case("deny-prefix", "search"), one_turn_case("unattended", "place")}}};
  Json report = completed_report(start_run({{"suite", suite}}));
  ASSERT_TRUE(report.is_object());

  Json prefix = report["case_results"][0];
  EXPECT_EQ(prefix["status"], "fail");
  EXPECT_EQ(prefix["turn_results"][0]["status"], "fail");
  EXPECT_EQ(prefix["turn_results"][0]["denied_tools"], Json({"memory_search"}));
  // These turns expect no tools, so the drop of 0.35 from 1.0 comes from the refused call alone.
  EXPECT_EQ(prefix["turn_results"][0]["score"], 0.65);
  // The model wrote no text: the turn has none.
  EXPECT_FALSE(prefix["turn_results"][0].contains("final_text")) << prefix;
  EXPECT_EQ(prefix["score"]["denied_tool_calls"], 1);
  EXPECT_EQ(prefix["score"]["score"], 0.65);
  // The issue names the kind of refusal ahead of the tool, while `denied_tools` holds the bare
  // tool name.
  EXPECT_EQ(prefix["score"]["issues"], Json({"denied tool call: policy:memory_search"}));

  Json unattended = report["case_results"][1];
  EXPECT_EQ(unattended["status"], "fail");
  EXPECT_EQ(unattended["turn_results"][0]["denied_tools"], Json({"widget_place"}));
  EXPECT_EQ(unattended["turn_results"][0]["score"], 0.65);
  // The confirm-class call was refused outright: no approval request is left waiting for an
  // answer.
  EXPECT_EQ(client_->scalar("SELECT count(*) FROM pending_actions"), "0");
}

}  // namespace
}  // namespace korvend::testing
