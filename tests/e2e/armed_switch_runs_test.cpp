// The kill switch as the runs that are not a session's message see it: a
// loop-trigger run, a scenario suite (with a triage model and a judge), a
// research run, a subagent run and a handoff transfer started while it is
// armed ask no model (not the triage, the goal decomposition, the planner,
// the synthesis or the judge) and their records name the switch and its
// reason; a scenario case the switch stopped is never a pass. Armed while a
// run of any kind is held just before a model request or has one in
// flight, no model request arrives after the arming's answer, and no late
// answer is scored or stored.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_mcp_server.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/provider_daemon_test.hpp"
#include "tests/support/session_client.hpp"
#include "tests/support/sse_client.hpp"

namespace korvend::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr char kEngaged[] = "kill switch engaged: stop";

class ArmedSwitchRunsTest : public ProviderDaemonTest {
 protected:
  void start(Json agent) {
    daemon_ = start_daemon_on_fake_provider(fake_.base_url(), std::move(agent));
    client_ = std::make_unique<SessionClient>(*daemon_);
  }
  void arm() {
    HttpResult armed = client().call("POST", "/api/kill_switch", R"({"reason":"stop"})");
    ASSERT_EQ(armed.status, 200) << armed.body;
  }

  // The plugin "p" with the research expert "e1" (domain crypto, keyword
  // "btc") and its prompt.
  void write_expert_plugin(const std::string& prompt) {
    Json plugin = {{"manifest",
                    {{"id", "p"},
                     {"name", "p"},
                     {"version", "1.0.0"},
                     {"description", ""},
                     {"research_experts",
                      {{{"id", "e1"},
                        {"name", "E1"},
                        {"domain", "crypto"},
                        {"keywords", {"btc"}},
                        {"tools", Json::array()},
                        {"prompt", prompt}}}}}},
                   {"enabled", true}};
    write_file(daemon_->data_dir() / "plugins" / "p" / "plugin.installed.json", plugin.dump());
  }
  // A transfer the confidence gate lets proceed.
  HttpResult transfer() {
    return client().call("POST", "/api/handoff/transfer",
                         Json{{"from_task_id", "planner"},
                              {"to_agent", "executor"},
                              {"typed_input", {{"symbol", "BTC"}}},
                              {"history_filter", {{"kind", "summary"}}},
                              {"confidence", 0.9},
                              {"reason", "ready"}}
                             .dump());
  }

  std::string start_scenario_run(const Json& suite) {
    HttpResult started =
        client().call("POST", "/api/evals/scenarios/run", Json{{"suite", suite}}.dump());
    EXPECT_EQ(started.status, 202) << started.body;
    Json answer = Json::parse(started.body, nullptr, false);
    return answer.is_object() ? answer.value("run_id", "") : "";
  }

  // The types and texts of a session's stored events: "error <content>",
  // "done <status>".
  std::string stored_events(const std::string& session) {
    return client().scalar(
        "SELECT group_concat(json_extract(event_json, '$.type') || ' ' || "
        "COALESCE(json_extract(event_json, '$.content'), json_extract(event_json, '$.status')), "
        "'|') FROM (SELECT event_json FROM session_events WHERE session_id = '" +
        session + "' ORDER BY seq)");
  }
};

// Each runner started under the armed switch: what its record says, and
// which text of it must name the switch.
TEST_F(ArmedSwitchRunsTest, NoRunnerAsksAModelAndEachRecordNamesTheSwitch) {
  start({{"triage_model", "triage-model"}, {"goal_decompose", true}});
  // A research expert that the question below calls on.
  write_expert_plugin("Think.");
  // Whatever would ask the model gets an answer: a run that asked anyway
  // goes on and is caught by the count below, not by a hang.
  fake_.set_default(kOpenAiChatPath, openai_text_answer("easy", 1, 1));
  arm();

  struct Row {
    const char* runner;
    // Starts the run, checks its own shape, and returns the text that must
    // name the switch.
    std::function<std::string()> run;
  };
  const Row rows[] = {
      {"loop trigger run",
       [&] {
         HttpResult created = client().call(
             "POST", "/api/loop/triggers",
             Json{{"label", "m"}, {"prompt", "p"}, {"schedule", {{"kind", "manual"}}}}.dump());
         EXPECT_EQ(created.status, 200) << created.body;
         const std::string id = Json::parse(created.body)["trigger"]["id"];
         EXPECT_EQ(client().call("POST", "/api/loop/triggers/" + id + "/fire").status, 200);
         Json run;
         auto until = std::chrono::steady_clock::now() + 20s;
         while (!run.is_object() && std::chrono::steady_clock::now() < until) {
           const Json runs = client().get_json("/api/loop/runs");
           for (const Json& item : runs["items"]) {
             if (item["trigger_id"] == id && item["status"] != "running") run = item;
           }
           if (!run.is_object()) std::this_thread::sleep_for(20ms);
         }
         if (!run.is_object()) return std::string("the run did not finish");
         EXPECT_EQ(run["status"], "failed");
         EXPECT_EQ(client().get_json("/api/loop/runs/" + run["id"].get<std::string>())["run"], run);
         EXPECT_EQ(stored_events(run["session_id"]),
                   std::string("error ") + kEngaged + "|done aborted");
         return run["result_summary"].get<std::string>();
       }},
      {"scenario suite with triage and judge",
       [&] {
         Json suite = {{"suite_id", "s"},
                       {"cases",
                        {{{"case_id", "c"},
                          {"turns", {{{"prompt", "look"}}, {{"prompt", "again"}}}},
                          {"answer_rubric", "finds it"}}}}};
         Json record = finished_scenario_run(start_scenario_run(suite), 30s);
         if (!record.is_object()) return std::string("the run did not finish");
         EXPECT_EQ(record["status"], "completed");
         EXPECT_EQ(record["passed"], false);
         EXPECT_EQ(record["passed_count"], 0);
         EXPECT_EQ(record["failed_count"], 1);
         Json result = record["scenario_report"]["case_results"][0];
         EXPECT_EQ(result["status"], "error");
         EXPECT_EQ(result["error"], kEngaged);
         EXPECT_EQ(result["turn_results"],
                   Json::parse(std::string(R"([{"status":"error","score":0.0,"error":")") +
                               kEngaged + R"("},{"status":"skipped","score":0.0}])"));
         EXPECT_FALSE(result.contains("judge_score")) << result;
         EXPECT_EQ(stored_events(result["session_id"]),
                   std::string("error ") + kEngaged + "|done aborted");
         return record.value("error", "");
       }},
      {"research run",
       [&] {
         SseCapture stream =
             sse_post(daemon_->base_url() + "/api/research",
                      {daemon_->auth_header(), "Content-Type: application/json"},
                      Json{{"question", "btc"}, {"run_id", "r"}}.dump(), nullptr, 20s);
         std::string error;
         for (const SseFrame& frame : stream.frames) {
           Json message = Json::parse(frame.data.value_or("{}"));
           if (message["type"] == "error") error = message["error"];
         }
         return error;
       }},
      {"subagent run",
       [&] {
         HttpResult ran = client().call("POST", "/api/subagents/run", Json{{"goal", "g"}}.dump());
         EXPECT_EQ(ran.status, 200) << ran.body;
         Json answer = Json::parse(ran.body);
         EXPECT_EQ(answer["status"], "cancelled");
         Json record = client().get_json("/api/subagents/runs/" +
                                         answer["session_id"].get<std::string>())["run"];
         EXPECT_EQ(record["error"], answer["error"]);
         return answer.value("error", "");
       }},
      {"handoff transfer",
       [&] {
         HttpResult sent = transfer();
         EXPECT_EQ(sent.status, 500) << sent.body;
         Json answer = Json::parse(sent.body);
         EXPECT_EQ(answer["route"], "proceed");
         return answer.value("error", "");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.runner);
    std::string named = row.run();
    EXPECT_NE(named.find(kEngaged), std::string::npos) << named;
  }
  std::vector<ReceivedRequest> asked = fake_.requests();
  EXPECT_TRUE(asked.empty()) << asked.size() << " requests, the first: " << asked.front().body;
}

// A suite of two cases, the first with two turns: the switch armed during
// the first turn stops it, the second case starts under the armed switch.
// Neither case, nor any of their turns, is a pass, the judge is not asked,
// and the report says why.
TEST_F(ArmedSwitchRunsTest, AScenarioCaseTheSwitchStoppedIsNoPass) {
  start(Json::object());
  // The first turn's planner request stays unanswered until the switch
  // cuts it short.
  fake_.set_default(kOpenAiChatPath, openai_text_answer("slow", 1, 1).after(60s));
  Json suite = {{"suite_id", "two"},
                {"cases",
                 {{{"case_id", "first"}, {"turns", {{{"prompt", "one"}}, {{"prompt", "two"}}}}},
                  {{"case_id", "second"},
                   {"turns", {{{"prompt", "three"}}}},
                   {"answer_rubric", "says three"}}}}};
  const std::string run_id = start_scenario_run(suite);
  ASSERT_TRUE(fake_.wait_for_requests(1, 20s));
  arm();
  Json record = finished_scenario_run(run_id, 30s);
  ASSERT_TRUE(record.is_object());

  EXPECT_EQ(record["passed"], false);
  EXPECT_EQ(record["passed_count"], 0);
  EXPECT_EQ(record["failed_count"], 2);
  EXPECT_EQ(record["error"], kEngaged);
  Json cases = record["scenario_report"]["case_results"];
  ASSERT_EQ(cases.size(), 2u);
  const Json error_turn = {{"status", "error"}, {"score", 0.0}, {"error", kEngaged}};
  const Json skipped_turn = {{"status", "skipped"}, {"score", 0.0}};
  EXPECT_EQ(cases[0]["status"], "error");
  EXPECT_EQ(cases[0]["error"], kEngaged);
  EXPECT_EQ(cases[0]["turn_results"], Json::array({error_turn, skipped_turn}));
  EXPECT_EQ(cases[1]["status"], "error");
  EXPECT_EQ(cases[1]["error"], kEngaged);
  EXPECT_EQ(cases[1]["turn_results"], Json::array({error_turn}));
  EXPECT_FALSE(cases[1].contains("judge_score")) << cases[1];
  // The session of the case started under the switch tells it.
  EXPECT_EQ(stored_events(cases[1]["session_id"]),
            std::string("error ") + kEngaged + "|done aborted");
  // Only the first turn's request reached the model.
  EXPECT_EQ(fake_.requests().size(), 1u);
}

// Each kind of run, armed while it waits for the capabilities of an MCP
// server (just before its first model request) or while a model request of
// it is in flight. The arming counts the runs it cancels; from its answer
// on the provider gets no request, the held request's answer (released
// after the arming) is neither scored nor stored, and the run names the
// switch.
TEST_F(ArmedSwitchRunsTest, NoModelRequestArrivesAfterTheArmingIsAnswered) {
  start({{"triage_model", "triage-model"}, {"goal_decompose", true}});
  FakeMcpServer mcp;
  ASSERT_EQ(
      client().install_mcp_plugin({{"id", "s"}, {"transport", "http"}, {"url", mcp.url()}}).status,
      200);
  write_expert_plugin("Think about btc.");

  // Every model request is answered at once (a triage "hard", a text step),
  // but the one whose body holds `held_at`, which waits for `hold`.
  std::mutex mu;
  std::string held_at;
  FakeAnswer late_answer;
  std::shared_ptr<FakeHold> hold;
  fake_.set_responder(kOpenAiChatPath, [&](const ReceivedRequest& request) {
    std::lock_guard lock(mu);
    if (!held_at.empty() && request.body.find(held_at) != std::string::npos) {
      return std::optional<FakeAnswer>(FakeAnswer(late_answer).held(hold));
    }
    const bool streamed = request.json().value("stream", false);
    return std::optional<FakeAnswer>(streamed ? answer_step("done")
                                              : openai_text_answer("hard", 1, 1));
  });

  auto finished_case = [&](const std::string& run_id) {
    Json record = finished_scenario_run(run_id, 30s);
    return record.is_object() ? record["scenario_report"]["case_results"][0] : Json();
  };
  int tries = 0;
  struct Row {
    const char* kind;
    // The model request held in flight, by a text of its body; empty: the
    // run is held in the MCP server's tools/list instead.
    std::string held_at;
    // What the held request would have been answered.
    FakeAnswer late_answer;
    std::uint64_t cancelled_active;
    // Runs the run to its end; returns what must name the switch (empty
    // when the run's own checks say it all).
    std::function<std::string(const std::string& id)> run;
  };
  const Row rows[] = {
      {"chat with triage",
       "",
       {},
       1,
       [&](const std::string& id) {
         EXPECT_EQ(client().post_message(id, "look at btc").status, 202);
         Json events = client().events_after_runs(id, 1);
         EXPECT_EQ(events.back()["status"], "aborted") << events;
         return std::string();
       }},
      {"goal decomposition", "You decompose a quant/trading user request",
       openai_text_answer(R"({"goals":[{"kind":"backtest","summary":"Late goal"}]})", 5, 5), 1,
       [&](const std::string& id) {
         EXPECT_EQ(client().post_message(id, "try a crossover").status, 202);
         Json events = client().events_after_runs(id, 1);
         EXPECT_EQ(events.back()["status"], "aborted") << events;
         EXPECT_EQ(client().scalar("SELECT count(*) FROM goals WHERE summary = 'Late goal'"), "0");
         return std::string();
       }},
      {"scenario with a judge", "names the ticker",
       openai_text_answer(R"({"dimensions":[{"dimension":"goal","score":4,"reasoning":"r"}],)"
                          R"("notes":""})",
                          1, 1),
       0,
       [&](const std::string& id) {
         Json suite = {{"suite_id", id},
                       {"cases",
                        {{{"case_id", "c"},
                          {"turns", {{{"prompt", "look"}}}},
                          {"answer_rubric", "names the ticker"}}}}};
         Json result = finished_case(start_scenario_run(suite));
         EXPECT_EQ(result["status"], "error") << result;
         EXPECT_FALSE(result.contains("judge_score")) << result;
         return result.value("error", "");
       }},
      {"research", "Think about btc.", openai_text_answer("late findings", 1, 1), 1,
       [&](const std::string& id) {
         SseCapture stream =
             sse_post(daemon_->base_url() + "/api/research",
                      {daemon_->auth_header(), "Content-Type: application/json"},
                      Json{{"question", "btc"}, {"run_id", id}}.dump(), nullptr, 30s);
         std::string error;
         for (const SseFrame& frame : stream.frames) {
           Json message = Json::parse(frame.data.value_or("{}"));
           EXPECT_NE(message["type"], "final") << message;
           if (message["type"] == "error") error = message["error"];
         }
         EXPECT_EQ(error.rfind("research run aborted: ", 0), 0u) << error;
         return error;
       }},
      {"subagent",
       "",
       {},
       0,
       [&](const std::string& id) {
         HttpResult ran = client().call("POST", "/api/subagents/run",
                                        Json{{"goal", "g"}, {"session_id", id}}.dump());
         EXPECT_EQ(ran.status, 200) << ran.body;
         Json answer = Json::parse(ran.body, nullptr, false);
         EXPECT_EQ(answer["status"], "cancelled") << ran.body;
         return answer.value("error", "");
       }},
      {"handoff",
       "",
       {},
       1,
       [&](const std::string&) {
         HttpResult sent = transfer();
         EXPECT_EQ(sent.status, 500) << sent.body;
         return Json::parse(sent.body, nullptr, false).value("error", "");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    const std::string id = "try-" + std::to_string(++tries);
    auto this_hold = std::make_shared<FakeHold>();
    {
      std::lock_guard lock(mu);
      held_at = row.held_at;
      late_answer = row.late_answer;
      hold = this_hold;
    }
    const std::size_t listed = mcp.requests().size();
    if (row.held_at.empty()) {
      mcp.enqueue("tools/list",
                  FakeAnswer::json(200, {{"jsonrpc", "2.0"},
                                         {"id", kRequestId},
                                         {"result", {{"tools", {FakeMcpServer::echo_tool()}}}}})
                      .held(this_hold));
    }
    std::future<std::string> ran = std::async(std::launch::async, row.run, id);
    // Released before the run is waited for, whatever fails first.
    struct Release {
      std::shared_ptr<FakeHold> hold;
      ~Release() { hold->release(); }
    } release{this_hold};
    // The run is held where the row says.
    auto held = [&] {
      if (row.held_at.empty()) {
        std::vector<ReceivedRequest> asked = mcp.requests();
        for (std::size_t i = listed; i < asked.size(); ++i) {
          if (asked[i].json().value("method", "") == "tools/list") return true;
        }
        return false;
      }
      for (const ReceivedRequest& request : fake_.requests()) {
        if (request.body.find(row.held_at) != std::string::npos) return true;
      }
      return false;
    };
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!held() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(held()) << "the run was not held";

    HttpResult armed = client().call("POST", "/api/kill_switch", R"({"reason":"stop"})");
    const std::size_t asked_at_answer = fake_.requests().size();
    ASSERT_EQ(armed.status, 200) << armed.body;
    EXPECT_EQ(Json::parse(armed.body)["cancelled_active"], row.cancelled_active) << armed.body;
    this_hold->release();
    ASSERT_EQ(ran.wait_for(60s), std::future_status::ready);
    std::string named = ran.get();
    if (!named.empty()) {
      EXPECT_NE(named.find(kEngaged), std::string::npos) << named;
    }
    std::vector<ReceivedRequest> asked = fake_.requests();
    for (std::size_t i = asked_at_answer; i < asked.size(); ++i) {
      ADD_FAILURE() << "asked after the arming's answer: " << asked[i].body.substr(0, 300);
    }
    ASSERT_EQ(client().call("DELETE", "/api/kill_switch").status, 200);
  }
}

}  // namespace
}  // namespace korvend::testing
