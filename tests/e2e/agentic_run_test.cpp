// Agentic runs as a new user meets them: the "regular" profile of
// settings.json on the scripted fake provider, `agentic_loop` on, messages
// posted to sessions; what the client's events, the store, the journals and
// the chain hold afterwards, and what stopping a running run does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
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
#include "tests/support/test_paths.hpp"

namespace korvend::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A streamed OpenAI-style step asking for the calls, with usage.
FakeAnswer tool_step(const std::vector<FakeToolCall>& calls) {
  return openai_tool_calls_stream(calls);
}

// The stored events without their time, deltas left out.
std::vector<Json> durable(Json events) {
  std::vector<Json> out;
  for (Json& e : events) {
    std::string type = e.value("type", "");
    if (type.ends_with("_delta")) continue;
    e.erase("ts_ms");
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> types(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const Json& e : events) out.push_back(e.value("type", ""));
  return out;
}

// Everything after the time stamp of a plan-transition line.
std::string without_time(const std::string& line) {
  return line.substr(line.find(",\"session_id\""));
}

class AgenticRunTest : public ProviderDaemonTest {
 protected:
  // Starts the daemon with the "regular" profile on the fake provider and
  // these agent settings (goal decomposition off unless they say).
  void start(Json agent = Json::object()) {
    daemon_ = start_daemon_on_fake_provider(fake_.base_url(), std::move(agent));
    client_ = std::make_unique<SessionClient>(*daemon_);
  }

  // The conversation of the provider's request `index`, without the system
  // prompt.
  std::vector<Json> sent_messages(size_t index) {
    std::vector<ReceivedRequest> requests = fake_.requests_to(kOpenAiChatPath);
    if (requests.size() <= index) {
      ADD_FAILURE() << "no provider request " << index;
      return {};
    }
    std::vector<Json> out;
    Json body = requests[index].json();
    for (const Json& m : body["messages"]) {
      if (m["role"] != "system") out.push_back(m);
    }
    return out;
  }
};

TEST_F(AgenticRunTest, AToolCallThenAnAnswer) {
  start();
  fake_.enqueue(kOpenAiChatPath, tool_step({{"call_1", "memory_search", {{"query", "x"}}}}));
  fake_.enqueue(kOpenAiChatPath, answer_step("done"));
  const std::string s = "run-1";
  client().run_message(s, "Please research what I remember");

  std::vector<Json> events = durable(client().events_after_runs(s, 1));
  ASSERT_EQ(types(events), (std::vector<std::string>{"trace", "tool_call", "tool_result", "trace",
                                                     "trace", "text", "done"}))
      << Json(events);
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]["seq"], i + 1);
  EXPECT_EQ(events[0]["content"],
            "planner usage: attempt=1, input_tokens=11, output_tokens=3, total_tokens=14");
  EXPECT_EQ(events[0]["data"], Json::parse(R"({"attempt":1,"llm_usage":{"input_tokens":11,)"
                                           R"("output_tokens":3,"total_tokens":14}})"));
  EXPECT_EQ(events[1]["tool_call_id"], "call_1");
  EXPECT_EQ(events[1]["connector_id"], "memory");
  EXPECT_EQ(events[1]["args"], Json::parse(R"({"query":"x"})"));
  EXPECT_EQ(events[1]["provenance"].dump(),
            R"({"connector_id":"memory","decision":"allow","execution_class":"connector_owned",)"
            R"("execution_policy":"auto","risk":"read"})");
  EXPECT_EQ(events[2]["status"], "ok");
  EXPECT_EQ(events[3]["content"], "connector tool completed");
  EXPECT_EQ(events[4]["content"].get<std::string>().rfind("planner usage: attempt=2, ", 0), 0u);
  EXPECT_EQ(events[5]["content"], "done");
  EXPECT_EQ(events[6]["status"], "completed");
  EXPECT_EQ(client().scalar("SELECT count(*) FROM session_events WHERE event_json LIKE "
                            "'%Starting agentic loop%'"),
            "0");

  // The second request showed the model the call and its result.
  std::vector<Json> second = sent_messages(1);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[1]["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(second[2]["role"], "tool");
  EXPECT_EQ(second[2]["tool_call_id"], "call_1");

  // What the store keeps for the next run.
  auto messages = client().rows(
      "SELECT role, tool_use_blocks_json IS NOT NULL, tool_name FROM messages WHERE session_id = "
      "'run-1' ORDER BY seq");
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(*messages[0][0], "user");
  EXPECT_EQ(*messages[1][0] + *messages[1][1], "assistant1");
  EXPECT_EQ(*messages[2][0] + *messages[2][2], "toolmemory_search");
  EXPECT_EQ(*messages[3][0] + *messages[3][1], "assistant0");
  EXPECT_EQ(client().scalar("SELECT summary || '|' || kind || '|' || status || '|' || "
                            "(parent_id IS NULL) FROM goals WHERE session_id = 'run-1'"),
            "Please research what I remember|research|pending|1");
  Json checkpoint = Json::parse(client().scalar(
      "SELECT checkpoint_json FROM checkpoints WHERE session_id = 'run-1' ORDER BY id DESC "
      "LIMIT 1"));
  EXPECT_EQ(checkpoint["key_facts"][0], "status: completed");
  EXPECT_EQ(checkpoint["goal"], "Please research what I remember");
  EXPECT_EQ(client().scalar("SELECT status FROM sessions WHERE id = 'run-1'"), "completed");

  std::vector<std::string> transitions = client().transitions(s);
  ASSERT_EQ(transitions.size(), 3u);
  EXPECT_NE(transitions[0].find(R"("phase":"message_received","status":"ok")"), std::string::npos);
  EXPECT_EQ(without_time(transitions[1]),
            R"(,"session_id":"run-1","phase":"tool_readback","status":"ok",)"
            R"("detail":"connector=memory;tool=memory_search;status=ok"})");
  EXPECT_NE(transitions[2].find(R"("phase":"completed","status":"ok","detail":"events=)"),
            std::string::npos);

  // The call's audit line, and the memory the run wrote back of it.
  std::vector<std::string> audit = read_lines(daemon_->data_dir() / "audit" / "tool_calls.jsonl");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(Json::parse(audit[0])["source"], "chat");
  std::filesystem::path memories = daemon_->data_dir() / "memory" / "memories.jsonl";
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(memories) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(std::filesystem::exists(memories));
  Json memory = Json::parse(read_lines(memories).at(0));
  EXPECT_EQ(memory["namespace"], "session:run-1");
  EXPECT_EQ(memory["tags"], Json::parse(R"(["tool:memory_search","tool_outcome"])"));
  EXPECT_EQ(memory["metadata"]["__prov_origin"], "connector");
  EXPECT_EQ(memory["metadata"]["__prov_trust"], "inferred");
  EXPECT_EQ(client().get_json("/api/audit/chain/verify")["verdict"], "valid");
}

TEST_F(AgenticRunTest, ANewMessageSeesTheStoredHistory) {
  start();
  fake_.enqueue(kOpenAiChatPath, answer_step("first answer"));
  fake_.enqueue(kOpenAiChatPath, answer_step("second answer"));
  client().run_message("hist-1", "first question");
  client().run_message("hist-1", "second question");
  std::vector<Json> second = sent_messages(1);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0]["content"], "first question");
  EXPECT_EQ(second[1]["content"], "first answer");
  EXPECT_EQ(second[2]["content"], "second question");

  // Of 60 stored rows only the last 50 are read, and a window that would
  // start with a tool result starts after it.
  client().exec(
      "INSERT INTO sessions(id, status, created_at_ms, updated_at_ms) "
      "VALUES ('hist-2', 'completed', 1, 1)");
  std::string rows;
  for (int seq = 0; seq < 60; ++seq) {
    std::string role = seq == 10 ? "tool" : (seq % 2 == 0 ? "user" : "assistant");
    if (!rows.empty()) rows += ", ";
    rows += "('hist-2', " + std::to_string(seq) + ", '" + role + "', 'm" + std::to_string(seq) +
            "', " + (role == "tool" ? "'call_x'" : "NULL") + ", 1)";
  }
  client().exec(
      "INSERT INTO messages(session_id, seq, role, content_json, tool_call_id, ts_ms) "
      "VALUES " +
      rows);
  fake_.enqueue(kOpenAiChatPath, answer_step("third answer"));
  client().run_message("hist-2", "newest");
  std::vector<Json> windowed = sent_messages(2);
  ASSERT_EQ(windowed.size(), 50u);
  EXPECT_EQ(windowed.front()["content"], "m11");
  EXPECT_EQ(windowed.back()["content"], "newest");
}

// A run sees only the last 50 messages, but the messages before them stay
// stored as they were: the run's steps and its end store only its window,
// after them.
TEST_F(AgenticRunTest, ARunKeepsTheMessagesBeforeItsWindow) {
  start();
  client().exec(
      "INSERT INTO sessions(id, status, created_at_ms, updated_at_ms) "
      "VALUES ('long-1', 'completed', 1, 1)");
  // 15 turns of a question, a call, its answer and a reply: 60 rows, the
  // 11th (the window's first) an answer, so the window starts after it.
  std::string rows;
  for (int seq = 0; seq < 60; ++seq) {
    const std::string n = std::to_string(seq);
    const std::string call = "'old_" + std::to_string(seq / 4) + "'";
    std::string row;
    switch (seq % 4) {
      case 0:
        row = "'user', 'm" + n + "', NULL, NULL";
        break;
      case 1:
        row = "'assistant', '', NULL, '[{\"id\":\"old_" + std::to_string(seq / 4) +
              "\",\"input\":{},\"name\":\"memory_search\",\"type\":\"tool_use\"}]'";
        break;
      case 2:
        row = "'tool', '{\"m\":" + n + "}', " + call + ", NULL";
        break;
      default:
        row = "'assistant', 'm" + n + "', NULL, NULL";
    }
    if (!rows.empty()) rows += ", ";
    rows += "('long-1', " + n + ", " + row + ", " + n + ")";
  }
  client().exec(
      "INSERT INTO messages(session_id, seq, role, content_json, tool_call_id, "
      "tool_use_blocks_json, ts_ms) VALUES " +
      rows);
  const std::string columns =
      "seq, role, content_json, tool_call_id, tool_use_blocks_json, ts_ms FROM messages WHERE "
      "session_id = 'long-1'";
  auto before = client().rows("SELECT " + columns + " ORDER BY seq");
  ASSERT_EQ(before.size(), 60u);

  fake_.enqueue(kOpenAiChatPath, tool_step({{"call_1", "memory_search", {{"query", "x"}}}}));
  fake_.enqueue(kOpenAiChatPath, answer_step("found it"));
  client().run_message("long-1", "newest");
  EXPECT_EQ(sent_messages(0).front()["content"], "m11");
  EXPECT_EQ(client().scalar("SELECT status FROM sessions WHERE id = 'long-1'"), "completed");

  auto after = client().rows("SELECT " + columns + " ORDER BY seq");
  ASSERT_EQ(after.size(), 64u);
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(*after[i][0], std::to_string(i));
  EXPECT_EQ(std::vector(after.begin(), after.begin() + 60), before);
  std::vector<std::string> added;
  for (size_t i = 60; i < after.size(); ++i) {
    added.push_back(*after[i][1] + ":" + after[i][3].value_or(after[i][2].value_or("")));
  }
  EXPECT_EQ(added, (std::vector<std::string>{"user:newest", "assistant:", "tool:call_1",
                                             "assistant:found it"}));
}

TEST_F(AgenticRunTest, ADeniedToolEndsTheRunCompleted) {
  start({{"hard_deny_prefixes", {"memory_"}}});
  fake_.enqueue(kOpenAiChatPath, tool_step({{"call_1", "memory_search", {{"query", "x"}}}}));
  client().run_message("deny-1", "look something up");
  std::vector<Json> events = durable(client().events_after_runs("deny-1", 1));
  ASSERT_EQ(types(events), (std::vector<std::string>{"trace", "trace", "tool_denied", "done"}));
  EXPECT_EQ(events[1]["content"], "planned tool is denied by policy: memory_search");
  EXPECT_EQ(events[2]["content"], "planned tool is denied by policy: memory_search");
  EXPECT_EQ(events[2]["data"].dump(),
            R"({"connector_id":"memory","decision":"Deny","risk":"read"})");
  EXPECT_EQ(events[3]["status"], "completed");
  EXPECT_FALSE(std::filesystem::exists(daemon_->data_dir() / "audit" / "tool_calls.jsonl"));
  EXPECT_EQ(fake_.requests_to(kOpenAiChatPath).size(), 1u);
}

// The iteration limit and the tool-call budget end a run in error; the
// refused calls still answer the model in the stored conversation.
TEST_F(AgenticRunTest, LimitsEndTheRunInError) {
  start({{"agentic_max_iterations", 1}, {"max_tool_calls", 1}});
  fake_.enqueue(kOpenAiChatPath, tool_step({{"call_1", "memory_search", {{"query", "x"}}}}));
  client().run_message("limit-1", "one");
  std::vector<Json> events = durable(client().events_after_runs("limit-1", 1));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.end()[-2]["content"], "agentic loop exhausted max_iterations without end_turn");
  EXPECT_EQ(events.back()["status"], "error");

  fake_.enqueue(kOpenAiChatPath, tool_step({{"call_a", "memory_search", {{"query", "a"}}},
                                            {"call_b", "memory_search", {{"query", "b"}}}}));
  client().run_message("limit-2", "two");
  events = durable(client().events_after_runs("limit-2", 1));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.end()[-2]["content"], "tool call budget exceeded: used=0, requested=2, limit=1");
  EXPECT_EQ(events.back()["status"], "error");
  auto tool_rows = client().rows(
      "SELECT tool_call_id, content_json FROM messages WHERE session_id = 'limit-2' AND role = "
      "'tool' ORDER BY seq");
  ASSERT_EQ(tool_rows.size(), 2u);
  EXPECT_EQ(*tool_rows[0][0], "call_a");
  EXPECT_EQ(*tool_rows[1][1],
            R"({"error":"tool call budget exceeded: used=0, requested=2, limit=1","ok":false})");
  // The stored status is what the closing `done` says.
  EXPECT_EQ(client().scalar("SELECT status FROM sessions WHERE id = 'limit-2'"), "error");
}

// An unknown tool reaches the model as a tool message and the client as a
// trace, and the run goes on; an answer that cannot be read ends the turn
// and stores nothing.
TEST_F(AgenticRunTest, BadPlannerAnswers) {
  start();
  fake_.enqueue(kOpenAiChatPath, tool_step({{"call_1", "nope", Json::object()},
                                            {"call_2", "memory_search", {{"query", "y"}}}}));
  fake_.enqueue(kOpenAiChatPath, answer_step("sorry"));
  client().run_message("bad-1", "look");
  std::vector<Json> events = durable(client().events_after_runs("bad-1", 1));
  ASSERT_EQ(types(events), (std::vector<std::string>{"trace", "trace", "tool_call", "tool_result",
                                                     "trace", "trace", "text", "done"}))
      << Json(events);
  EXPECT_EQ(events[1]["content"], "planned tool is not available or not allowed: nope");
  EXPECT_EQ(client().scalar("SELECT content_json FROM messages WHERE session_id = 'bad-1' AND "
                            "role = 'tool' AND tool_call_id = 'call_1'"),
            R"({"error":"planned tool is not available or not allowed: nope","ok":false})");

  FakeAnswer broken = FakeAnswer::text(200, "data: {not json\n\n", "text/event-stream");
  fake_.enqueue(kOpenAiChatPath, std::move(broken));
  client().run_message("bad-2", "look again");
  events = durable(client().events_after_runs("bad-2", 1));
  ASSERT_EQ(types(events), (std::vector<std::string>{"error", "done"}));
  EXPECT_EQ(events[0]["content"],
            "invalid LLM stream JSON data: key must be a string at line 1 column 2");
  EXPECT_EQ(events[1]["status"], "error");
  // The accepted message stays; the failed run adds nothing to it.
  EXPECT_EQ(client().scalar("SELECT group_concat(role || ':' || content_json) FROM messages WHERE "
                            "session_id = 'bad-2'"),
            "user:look again");
  EXPECT_EQ(client().scalar("SELECT count(*) FROM goals WHERE session_id = 'bad-2'"), "0");
  EXPECT_EQ(client().scalar("SELECT status FROM sessions WHERE id = 'bad-2'"), "error");
}

TEST_F(AgenticRunTest, GoalDecompositionStoresSubGoals) {
  start({{"goal_decompose", true}});
  fake_.enqueue(kOpenAiChatPath,
                openai_text_answer("```json\n{\"goals\":[{\"kind\":\"backtest\",\"summary\":"
                                   "\"Backtest the crossover\"}]}\n```",
                                   5, 5));
  fake_.enqueue(kOpenAiChatPath, answer_step("ok"));
  client().run_message("goals-1", "Try a moving-average crossover");
  auto goals = client().rows(
      "SELECT id, parent_id, kind, summary FROM goals WHERE session_id = 'goals-1' ORDER BY "
      "parent_id IS NOT NULL");
  ASSERT_EQ(goals.size(), 2u);
  EXPECT_EQ(goals[0][1], std::nullopt);
  EXPECT_EQ(*goals[0][3], "Try a moving-average crossover");
  EXPECT_EQ(goals[1][1], goals[0][0]);
  EXPECT_EQ(*goals[1][2], "backtest");
  EXPECT_EQ(*goals[1][3], "Backtest the crossover");
}

// A run held up by a slow provider: the session is busy, and abort, delete
// and the kill switch each stop it.
TEST_F(AgenticRunTest, StoppingARunningRun) {
  start();
  auto slow = [&] { fake_.enqueue(kOpenAiChatPath, answer_step("late").after(30s)); };
  // Posts a message whose run waits for the provider, once the provider
  // has the run's request.
  auto running = [&](const std::string& s) {
    size_t before = fake_.requests().size();
    slow();
    HttpResult posted = client().post_when_idle(s, "wait for it");
    EXPECT_EQ(posted.status, 202) << posted.body;
    EXPECT_TRUE(fake_.wait_for_requests(before + 1, 10s));
    return Json::parse(posted.body).value("run_id", "");
  };

  std::string run_id = running("stop-1");
  HttpResult busy = client().post_message("stop-1", "another");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, R"({"error":"session_busy","ok":false,"run_id":")" + run_id + "\"}");
  HttpResult aborted = client().call("POST", "/api/sessions/stop-1/abort");
  EXPECT_EQ(Json::parse(aborted.body)["cancelled_running"], true) << aborted.body;
  std::vector<Json> events = durable(client().events_after_runs("stop-1", 1));
  ASSERT_EQ(types(events), (std::vector<std::string>{"error", "done"}));
  EXPECT_EQ(events[0]["content"], "session aborted");
  EXPECT_EQ(events[1]["status"], "aborted");
  EXPECT_EQ(client().scalar("SELECT status FROM sessions WHERE id = 'stop-1'"), "aborted");

  running("stop-2");
  HttpResult deleted = client().call("DELETE", "/api/sessions/stop-2");
  EXPECT_EQ(deleted.body, R"({"deleted":true,"ok":true,"session_id":"stop-2"})");
  EXPECT_EQ(client().scalar("SELECT count(*) FROM sessions WHERE id = 'stop-2'"), "0");

  running("stop-3");
  HttpResult armed = client().call("POST", "/api/kill_switch", "{}");
  EXPECT_EQ(Json::parse(armed.body)["cancelled_active"], 1) << armed.body;
  events = durable(client().events_after_runs("stop-3", 1));
  EXPECT_EQ(events.back()["status"], "aborted");

  // While armed, a turn ends at once without asking the model, naming the
  // switch.
  size_t asked = fake_.requests_to(kOpenAiChatPath).size();
  client().run_message("stop-4", "anything");
  events = durable(client().events_after_runs("stop-4", 1));
  ASSERT_EQ(types(events), (std::vector<std::string>{"error", "done"}));
  EXPECT_EQ(events[0]["content"], "kill switch engaged");
  EXPECT_EQ(events[1]["status"], "aborted");
  EXPECT_EQ(fake_.requests_to(kOpenAiChatPath).size(), asked);
  EXPECT_EQ(client().scalar("SELECT status FROM sessions WHERE id = 'stop-4'"), "aborted");
}

// A loop trigger's run takes the agentic path too.
TEST_F(AgenticRunTest, ALoopTriggerRunIsAgentic) {
  start();
  fake_.enqueue(kOpenAiChatPath, answer_step("nothing new"));
  HttpResult made = client().call("POST", "/api/loop/triggers",
                                  R"({"label":"m","prompt":"check","schedule":{"kind":"manual"}})");
  ASSERT_EQ(made.status, 200) << made.body;
  std::string id = Json::parse(made.body)["trigger"]["id"];
  // The fire answer names no run: the run is found in the list by its trigger.
  HttpResult fired = client().call("POST", "/api/loop/triggers/" + id + "/fire");
  ASSERT_EQ(fired.status, 200);
  EXPECT_EQ(fired.body, R"({"fired":true,"ok":true})");
  Json run;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    Json runs = client().get_json("/api/loop/runs")["items"];
    if (!runs.empty() && runs[0]["status"] != "running") {
      run = runs[0];
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(run.is_object()) << "the trigger run did not end";
  EXPECT_EQ(run["trigger_id"], id);
  EXPECT_EQ(client().get_json("/api/loop/runs/" + run["id"].get<std::string>())["run"]["id"],
            run["id"]);
  EXPECT_EQ(run["status"], "done");
  EXPECT_EQ(run["result_summary"].get<std::string>().rfind("events=", 0), 0u) << run;
  std::string s = run["session_id"];
  // The run is reported once its events are stored.
  std::vector<Json> events = durable(client().get_json("/api/sessions/" + s + "/events")["events"]);
  EXPECT_EQ(types(events), (std::vector<std::string>{"trace", "text", "done"}));
  EXPECT_EQ(
      client().scalar("SELECT group_concat(role) FROM messages WHERE session_id = '" + s + "'"),
      "user,assistant");
}

// A tool of a plugin's MCP server in a run: offered to the model, given the
// kind of the settings' override (read, so it runs without approval), called
// on its server (the scripted stdio one) and audited with the source "chat".
TEST_F(AgenticRunTest, APluginToolRunsOnItsMcpServer) {
  start({{"mcp_tool_overrides", {{"mcp_P_s/echo", {{"kind", "read"}}}}}});
  ASSERT_EQ(client()
                .install_mcp_plugin(
                    {{"id", "s"},
                     {"transport", "stdio"},
                     {"command", required_test_variable("KORVEND_FAKE_MCP_STDIO_SERVER")}})
                .status,
            200);
  fake_.enqueue(kOpenAiChatPath, tool_step({{"call_1", "echo", {{"message", "hi"}}}}));
  fake_.enqueue(kOpenAiChatPath, answer_step("done"));
  client().run_message("plug-1", "Echo hi");

  std::vector<ReceivedRequest> requests = fake_.requests_to(kOpenAiChatPath);
  ASSERT_FALSE(requests.empty());
  // The server's description of its tool reached the model.
  EXPECT_NE(requests[0].body.find("Echoes back the input string"), std::string::npos)
      << requests[0].body;

  std::vector<Json> events = durable(client().events_after_runs("plug-1", 1));
  auto of_type = [&](const char* type) {
    auto found = std::find_if(events.begin(), events.end(),
                              [&](const Json& e) { return e["type"] == type; });
    return found == events.end() ? Json() : *found;
  };
  Json call = of_type("tool_call");
  EXPECT_EQ(call["connector_id"], "mcp_P_s") << Json(events);
  EXPECT_EQ(call["provenance"]["risk"], "read");
  EXPECT_EQ(call["provenance"]["decision"], "allow");
  Json result = of_type("tool_result");
  EXPECT_EQ(result["status"], "ok") << Json(events);
  EXPECT_NE(result.dump().find("Echo: hi"), std::string::npos) << result;
  EXPECT_EQ(events.back()["status"], "completed");

  std::vector<std::string> audit = read_lines(daemon_->data_dir() / "audit" / "tool_calls.jsonl");
  ASSERT_EQ(audit.size(), 1u);
  Json line = Json::parse(audit[0]);
  EXPECT_EQ(line["source"], "chat");
  EXPECT_EQ(line["connector_id"], "mcp_P_s");
  EXPECT_EQ(line["tool_name"], "echo");
  EXPECT_EQ(line["result_status"], "ok");
}

// A server that reports its progress four times, 50 ms apart, and answers
// 50 ms after the last report: the session's followers see the last text
// before the call's result, never after it, whatever the gap between
// progress traces holds back.
TEST_F(AgenticRunTest, ThePluginToolsLastProgressPrecedesItsResult) {
  start({{"mcp_tool_overrides", {{"mcp_P_s/echo", {{"kind", "read"}}}}}});
  FakeMcpServer server;
  ASSERT_EQ(client()
                .install_mcp_plugin({{"id", "s"}, {"transport", "http"}, {"url", server.url()}})
                .status,
            200);
  server.enqueue_progress_flood({.notifications = 4,
                                 .per_chunk = 1,
                                 .gap = 50ms,
                                 .result = Json{{"content", {{{"type", "text"}, {"text", "hi"}}}}},
                                 .answer_gap = 50ms});
  fake_.enqueue(kOpenAiChatPath, tool_step({{"call_1", "echo", {{"message", "hi"}}}}));
  fake_.enqueue(kOpenAiChatPath, answer_step("done"));

  const std::string s = "plug-progress";
  std::atomic<bool> following = false;
  SseCapture stream;
  std::thread reader([&] {
    stream = sse_read(daemon_->base_url() + "/api/sessions/" + s + "/stream",
                      {daemon_->auth_header()}, [&](const std::vector<SseFrame>& frames) {
                        following = true;
                        return !frames.empty() && frames.back().data &&
                               Json::parse(*frames.back().data)["type"] == "done";
                      });
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!following && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(client().post_message(s, "Echo hi").status, 202);
  reader.join();
  ASSERT_TRUE(stream.stopped) << stream.raw;

  // What the followers saw of the call, in order: its progress texts and
  // its result.
  std::vector<std::string> seen;
  for (const SseFrame& frame : stream.frames) {
    if (!frame.data) continue;
    Json event = Json::parse(*frame.data);
    if (event["type"] == "tool_result") seen.push_back("result");
    if (event["type"] == "trace" && event["data"].is_object() &&
        event["data"].value("source", "") == "mcp_progress") {
      seen.push_back(event["content"]);
    }
  }
  ASSERT_GE(seen.size(), 2u) << stream.raw;
  EXPECT_EQ(seen[seen.size() - 2], "tool echo: 4/4") << ::testing::PrintToString(seen);
  EXPECT_EQ(seen.back(), "result") << ::testing::PrintToString(seen);
}

}  // namespace
}  // namespace korvend::testing
