// Client-host tools and the runtime context as a new user meets them: the
// "regular" profile on the scripted fake provider, a fake desktop client
// registered as a host, messages posted to sessions; what the host receives,
// what the tool-result route answers, what the run and the journals show,
// and what the provider was sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "daemon/src/audit/chain.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_host.hpp"
#include "tests/support/fake_mcp_server.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/provider_daemon_test.hpp"
#include "tests/support/session_client.hpp"
#include "tests/support/sse_client.hpp"

namespace korvend::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr char kWidgetTool[] = "widget_get_state";

FakeAnswer widget_step(const std::string& call_id) {
  return openai_tool_calls_stream({{call_id, kWidgetTool, Json::object()}}, 11, 3);
}

class ClientHostTest : public ProviderDaemonTest {
 protected:
  void start(Json agent = Json::object()) {
    daemon_ = start_daemon_on_fake_provider(fake_.base_url(), std::move(agent));
    client_ = std::make_unique<SessionClient>(*daemon_);
  }

  // The session's tool_result events once `runs` runs have ended.
  std::vector<Json> tool_results(const std::string& session, size_t runs = 1) {
    std::vector<Json> out;
    for (Json& e : client().events_after_runs(session, runs)) {
      if (e["type"] == "tool_result") out.push_back(std::move(e));
    }
    return out;
  }

  // Runs a message whose plan is one widget call (then an answer) and
  // returns the call's one tool_result event.
  Json run_widget_call(const std::string& session, const std::string& call_id) {
    fake_.enqueue(kOpenAiChatPath, widget_step(call_id));
    fake_.enqueue(kOpenAiChatPath, answer_step("answered"));
    client().run_message(session, "what does the chart show");
    std::vector<Json> results = tool_results(session);
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? Json() : results[0];
  }

  std::vector<Json> audit_lines() {
    return read_json_lines(daemon_->data_dir() / "audit" / "tool_calls.jsonl");
  }

  // Installs plugin `s` with one MCP server, `server`, whose next `calls`
  // tools/call requests it takes and does not answer while the test runs.
  void install_hanging_mcp_server(FakeMcpServer& server, int calls) {
    for (int i = 0; i < calls; ++i) {
      server.enqueue("tools/call",
                     mcp_result_answer(kRequestId, {{"content", Json::array()}}).after(60s));
    }
    ASSERT_EQ(client()
                  .install_mcp_plugin({{"id", "s"}, {"transport", "http"}, {"url", server.url()}})
                  .status,
              200);
  }

  // Installs plugin `r`, whose one research expert, e1, may call `echo`.
  void install_research_expert() {
    Json experts = Json::array({{{"id", "e1"},
                                 {"name", "Name e1"},
                                 {"domain", "crypto"},
                                 {"keywords", {"btc"}},
                                 {"tools", {"echo"}},
                                 {"prompt", "Think about e1."}}});
    Json research_plugin = {{"manifest",
                             {{"id", "r"},
                              {"name", "r"},
                              {"version", "1.0.0"},
                              {"description", ""},
                              {"research_experts", experts}}},
                            {"enabled", true}};
    std::filesystem::create_directories(daemon_->data_dir() / "plugins" / "r");
    write_file(daemon_->data_dir() / "plugins" / "r" / "plugin.installed.json",
               research_plugin.dump());
  }

  // Waits until the sources of the calls noted out are `sources` (in the
  // order noted, comma-separated).
  void wait_for_noted(const std::string& sources) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string noted;
    while (std::chrono::steady_clock::now() < deadline) {
      noted = client().scalar("SELECT COALESCE(group_concat(source), '') FROM calls_out");
      if (noted == sources) break;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(noted, sources);
  }

  // The session's last record in GET /api/audit/tool_calls.
  Json last_audited_call(const std::string& session) {
    Json listed = client().get_json("/api/audit/tool_calls");
    Json last = nullptr;
    for (const Json& record : listed["records"]) {
      if (record["session_id"] == session) last = record;
    }
    EXPECT_TRUE(last.is_object()) << "no audit record of " << session << ": " << listed;
    return last;
  }

  // The session's history holds the user's message, the call and the
  // call's error answer `answer`, in the order a model takes them.
  void expect_call_answered(const std::string& s, const std::string& call_id,
                            const std::string& answer) {
    EXPECT_EQ(client().scalar("SELECT group_concat(role) FROM (SELECT role FROM messages WHERE "
                              "session_id = '" +
                              s + "' ORDER BY seq)"),
              "user,assistant,tool");
    EXPECT_EQ(client().scalar("SELECT json_extract(tool_use_blocks_json, '$[0].id') FROM messages "
                              "WHERE session_id = '" +
                              s + "' AND role = 'assistant'"),
              call_id);
    EXPECT_EQ(client().scalar("SELECT content_json FROM messages WHERE session_id = '" + s +
                              "' AND role = 'tool' AND tool_call_id = '" + call_id + "'"),
              Json({{"error", answer}, {"status", "error"}}).dump());
  }

  Json host_row(const std::string& host_id) {
    Json hosts = client().get_json("/api/hosts");
    for (const Json& row : hosts["hosts"]) {
      if (row["host_id"] == host_id) return row;
    }
    ADD_FAILURE() << "host " << host_id << " not listed";
    return nullptr;
  }
};

TEST_F(ClientHostTest, TheHostRunsTheCallFromItsStreamAndPostsTheOutcome) {
  start();
  FakeHost host(*daemon_, "desk-1", {kWidgetTool});
  host.follow();
  const std::string s = "host-run-1";
  fake_.enqueue(kOpenAiChatPath, widget_step("call_w1"));
  fake_.enqueue(kOpenAiChatPath, answer_step("the chart is daily"));
  ASSERT_EQ(client().post_message(s, "what does the chart show").status, 202);

  Json call = host.next_call();
  ASSERT_TRUE(call.is_object()) << "no call on the host stream";
  ASSERT_TRUE(call["requested_at_ms"].is_number_integer()) << call;
  call.erase("requested_at_ms");
  EXPECT_EQ(call.dump(), R"({"args":{},"connector_id":"client_host","decision":"allow",)"
                         R"("execution_policy":"auto","session_id":"host-run-1",)"
                         R"("tool_call_id":"call_w1","tool_name":"widget_get_state",)"
                         R"("type":"tool_call","v":1})");

  // Blank, missing and unknown-word bodies are refused; another session's
  // path finds nothing and leaves the call waiting.
  HttpResult blank = host.post_result(s, {{"tool_call_id", " \t "}, {"result", 1}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, R"({"error":"tool_call_id_required","ok":false})");
  for (const Json& bad :
       {Json{{"result", 1}}, Json{{"tool_call_id", "call_w1"}, {"status", "maybe"}}}) {
    HttpResult refused = host.post_result(s, bad);
    EXPECT_GE(refused.status, 400) << bad;
    EXPECT_EQ(refused.headers["content-type"].rfind("text/plain", 0), 0u) << bad;
  }
  HttpResult elsewhere =
      host.post_result("other-session", {{"tool_call_id", "call_w1"}, {"result", 1}});
  EXPECT_EQ(elsewhere.status, 404);
  EXPECT_EQ(host_row("desk-1")["pending_tool_call_count"], 1);

  HttpResult posted = host.post_result(s, {{"tool_call_id", "call_w1"}, {"result", {{"p", 1}}}});
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.body, R"({"delivered":true,"ok":true,"tool_call_id":"call_w1"})");

  std::vector<Json> results = tool_results(s);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "ok");
  EXPECT_EQ(results[0]["result"], Json({{"p", 1}}));
  std::vector<Json> audit = audit_lines();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["decision"], "allow");
  EXPECT_EQ(audit[0]["result_status"], "ok");
  EXPECT_EQ(audit[0]["source"], "chat");
  EXPECT_EQ(audit[0]["tool_name"], kWidgetTool);

  HttpResult again = host.post_result(s, {{"tool_call_id", "call_w1"}, {"result", {{"p", 1}}}});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"delivered":false,"ok":false,"tool_call_id":"call_w1"})");

  // A refusal by the host reaches the run as such.
  fake_.enqueue(kOpenAiChatPath, widget_step("call_w2"));
  fake_.enqueue(kOpenAiChatPath, answer_step("not allowed"));
  ASSERT_EQ(client().post_when_idle(s, "and now?").status, 202);
  Json second = host.next_call();
  ASSERT_TRUE(second.is_object());
  EXPECT_EQ(second["tool_call_id"], "call_w2");
  HttpResult denied = host.post_result(
      s, {{"tool_call_id", "call_w2"}, {"status", "denied"}, {"result", {{"why", "user"}}}});
  EXPECT_EQ(denied.body, R"({"delivered":true,"ok":true,"tool_call_id":"call_w2"})");
  results = tool_results(s, 2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1]["status"], "denied");
  EXPECT_EQ(results[1]["result"], Json({{"why", "user"}}));
  // The audit view lists the refused call as allowed: it went to the host,
  // and its status says how it ended.
  Json listed = last_audited_call(s);
  EXPECT_EQ(listed["decision"], "allow") << listed;
  EXPECT_EQ(listed["result_status"], "denied") << listed;
  EXPECT_FALSE(listed.contains("deny_reason")) << listed;
}

// The abort withdraws the call: the host is not handed it again, and a late
// result finds no queued call.
TEST_F(ClientHostTest, AResultForACallWhoseRunWasAbortedFindsItWithdrawn) {
  start();
  FakeHost host(*daemon_, "desk-abort", {kWidgetTool});
  host.follow();
  const std::string s = "host-abort";
  fake_.enqueue(kOpenAiChatPath, widget_step("call_a1"));
  ASSERT_EQ(client().post_message(s, "what does the chart show").status, 202);
  ASSERT_TRUE(host.next_call().is_object());
  ASSERT_EQ(client().call("POST", "/api/sessions/" + s + "/abort").status, 200);
  client().events_after_runs(s, 1);

  HttpResult late = host.post_result(s, {{"tool_call_id", "call_a1"}, {"result", 1}});
  EXPECT_EQ(late.status, 404);
  EXPECT_EQ(late.body, R"({"delivered":false,"ok":false,"tool_call_id":"call_a1"})");
  EXPECT_EQ(host_row("desk-abort")["pending_tool_call_count"], 0);
}

// A call that left the daemon and whose answer an abort lost may have run:
// the history keeps the call, answered as one whose outcome is unknown (not
// with what the abort made of it), the audit view lists it once, as allowed
// and ended in an error, and an approved call's action is orphaned. A host
// call and a call to a plugin's MCP server, each made by a message's run,
// and a held host call resumed after its approval.
TEST_F(ClientHostTest, ACallAbortedAfterItLeftTheDaemonIsAnsweredAsOneThatMayHaveRun) {
  constexpr char kHeldHostTool[] = "watchlist_add";
  start({{"mcp_tool_overrides", {{"mcp_P_s/echo", {{"kind", "read"}}}}}});
  FakeHost host(*daemon_, "desk-cut", {kWidgetTool, kHeldHostTool});
  host.follow();
  FakeMcpServer server;
  ASSERT_NO_FATAL_FAILURE(install_hanging_mcp_server(server, 1));

  const std::string may_have_run = "the call's outcome is unknown and it may have run";
  struct Row {
    const char* session;
    const char* call_id;
    const char* tool;
    Json args;
    bool held;  // the call waits for an approval, which resumes the run
    std::string answer;
  };
  const std::vector<Row> rows = {
      {"cut-host", "call_h1", kWidgetTool, Json::object(), false,
       "session aborted: " + may_have_run},
      {"cut-mcp",
       "call_m1",
       "echo",
       {{"message", "hi"}},
       false,
       "session aborted: " + may_have_run},
      {"cut-resume",
       "call_r1",
       kHeldHostTool,
       {{"symbol", "AAPL"}},
       true,
       "resume interrupted: session aborted: " + may_have_run},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.session);
    const std::string s = row.session;
    fake_.enqueue(kOpenAiChatPath, openai_tool_calls_stream({{row.call_id, row.tool, row.args}}));
    std::string action;
    if (row.held) {
      client().run_message(s, "add it to my watchlist");
      client().events_after_runs(s, 1);
      action = client().scalar("SELECT id FROM pending_actions WHERE session_id = '" + s + "'");
      ASSERT_FALSE(action.empty());
      HttpResult approved = client().call("POST", "/api/pending/" + action + "/approve", "{}");
      ASSERT_EQ(approved.status, 200) << approved.body;
    } else {
      ASSERT_EQ(client().post_message(s, "do it").status, 202);
    }
    // The call has left the daemon: the host took it, or the server has it.
    if (std::string(row.tool) == "echo") {
      auto deadline = std::chrono::steady_clock::now() + 10s;
      auto has_call = [&] {
        std::vector<std::string> methods = server.methods();
        return std::find(methods.begin(), methods.end(), "tools/call") != methods.end();
      };
      while (!has_call() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      ASSERT_TRUE(has_call()) << "the server never got the call";
    } else {
      Json taken = host.next_call();
      ASSERT_TRUE(taken.is_object()) << "the host never got the call";
      EXPECT_EQ(taken["tool_call_id"], row.call_id);
    }
    HttpResult aborted = client().call("POST", "/api/sessions/" + s + "/abort");
    ASSERT_EQ(aborted.status, 200) << aborted.body;
    // The run closed: the resumed run records no "completed" transition of
    // its own, so its end is its `done`.
    Json events;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      events = client().get_json("/api/sessions/" + s + "/events")["events"];
      size_t done = 0;
      for (const Json& e : events) done += e.value("type", "") == "done";
      if (done >= (row.held ? 2u : 1u)) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the run did not end: " << events;
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(events.back()["status"], "aborted");

    expect_call_answered(s, row.call_id, row.answer);
    if (row.held) {
      EXPECT_EQ(client().scalar("SELECT status FROM pending_actions WHERE id = '" + action + "'"),
                "orphaned");
    }
    // The audit view lists the call once, as one that may have run.
    Json listed = client().get_json("/api/audit/tool_calls");
    size_t records = 0;
    for (const Json& record : listed["records"]) records += record["session_id"] == s;
    EXPECT_EQ(records, 1u) << listed;
    Json audited = last_audited_call(s);
    EXPECT_EQ(audited["tool_name"], row.tool);
    EXPECT_EQ(audited["decision"], "allow") << audited;
    EXPECT_EQ(audited["result_status"], "error") << audited;
  }
}

// A call that was out when the daemon was killed may have run: after the
// restart the audit view lists it (allowed, ended in an error that says so)
// and the history holds the call and that answer, so that the model does
// not take it for one that did not run. A host call of a message's run,
// whose step was never stored, and a held host call resumed after its
// approval, which keeps its own start-up answer.
TEST_F(ClientHostTest, ACallOutWhenTheDaemonIsKilledIsAuditedAndAnsweredAsOneThatMayHaveRun) {
  constexpr char kHeldHostTool[] = "watchlist_add";
  start();
  FakeHost host(*daemon_, "desk-kill", {kWidgetTool, kHeldHostTool});
  host.follow();
  const std::string may_have_run = "the call's outcome is unknown and it may have run";
  struct Row {
    const char* session;
    const char* call_id;
    const char* tool;
    bool held;
    std::string answer;
    const char* done;
  };
  const std::vector<Row> rows = {
      {"kill-host", "call_k1", kWidgetTool, false, "daemon stopped mid-run: " + may_have_run,
       "aborted"},
      {"kill-resume", "call_k2", kHeldHostTool, true, "daemon stopped mid-resume: " + may_have_run,
       "error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.session);
    const std::string s = row.session;
    fake_.enqueue(kOpenAiChatPath,
                  openai_tool_calls_stream({{row.call_id, row.tool, Json::object()}}));
    if (row.held) {
      client().run_message(s, "add it to my watchlist");
      client().events_after_runs(s, 1);
      std::string action =
          client().scalar("SELECT id FROM pending_actions WHERE session_id = '" + s + "'");
      HttpResult approved = client().call("POST", "/api/pending/" + action + "/approve", "{}");
      ASSERT_EQ(approved.status, 200) << approved.body;
    } else {
      ASSERT_EQ(client().post_message(s, "what does the chart show").status, 202);
    }
    Json taken = host.next_call();
    ASSERT_TRUE(taken.is_object()) << "the host never got the call";
    EXPECT_EQ(taken["tool_call_id"], row.call_id);
  }
  daemon_->kill();
  daemon_->start();
  ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  EXPECT_NE(daemon_->stderr_text().find(
                "korvend reconcile: 1 call(s) the daemon stopped while they were out audited and "
                "answered as calls that may have run"),
            std::string::npos)
      << daemon_->stderr_text();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.session);
    const std::string s = row.session;
    Json listed = last_audited_call(s);
    EXPECT_EQ(listed["tool_name"], row.tool) << listed;
    EXPECT_EQ(listed["decision"], "allow") << listed;
    EXPECT_EQ(listed["result_status"], "error") << listed;
    expect_call_answered(s, row.call_id, row.answer);
    Json events = client().get_json("/api/sessions/" + s + "/events")["events"];
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "done") << events;
    EXPECT_EQ(events.back()["status"], row.done) << events;
  }
  // Nothing is left marked out for the next start.
  EXPECT_EQ(client().scalar("SELECT count(*) FROM calls_out"), "0");
}

// Every path that hands a call to its connector notes it before it leaves:
// a message's run, a research expert's tool evidence, a subagent's child
// run and a direct invocation, each calling a plugin's MCP tool that does
// not answer. The daemon is killed while the four calls are out; the next
// start audits each (allowed, ended in an error), its own source named,
// nothing is left marked out, and the research and subagent runs the kill
// cut are journaled as cut short, not absent from their run lists.
TEST_F(ClientHostTest, ACallOutOfEveryKindOfRunIsNotedAndAuditedAfterAKill) {
  start({{"mcp_tool_overrides", {{"mcp_P_s/echo", {{"kind", "read"}}}}}});
  FakeMcpServer server;
  ASSERT_NO_FATAL_FAILURE(install_hanging_mcp_server(server, 4));
  install_research_expert();

  const std::vector<std::string> headers = {daemon_->auth_header(),
                                            "Content-Type: application/json"};
  // The research and subagent requests answer when their runs end: they
  // wait on threads of their own, which the kill ends.
  std::vector<std::thread> waiting;
  struct Row {
    const char* source;
    std::function<void()> start;
  };
  const std::vector<Row> rows = {
      {"chat",
       [&] {
         fake_.enqueue(kOpenAiChatPath,
                       openai_tool_calls_stream({{"call_c1", "echo", {{"message", "hi"}}}}));
         ASSERT_EQ(client().post_message("kill-chat", "do it").status, 202);
       }},
      {"research",
       [&] {
         const std::string url = daemon_->base_url() + "/api/research";
         Json body = {{"question", "BTC outlook"}, {"run_id", "kill-research"}};
         waiting.emplace_back(
             [url, headers, body] { (void)sse_post(url, headers, body.dump(), nullptr, 20s); });
       }},
      {"subagent",
       [&] {
         Json plan = {
             {"root_goal", "rg"},
             {"tasks",
              {{{"id", "only"}, {"role", "solo"}, {"prompt", "p"}, {"allowed_tools", {"echo"}}}}}};
         fake_.enqueue(kOpenAiChatPath, openai_text_answer(plan.dump(), 3, 2));
         fake_.enqueue(kOpenAiChatPath,
                       openai_tool_calls_stream({{"call_s1", "echo", {{"message", "child"}}}}));
         const std::string url = daemon_->base_url() + "/api/subagents/run";
         waiting.emplace_back([url, headers] {
           (void)http_call("POST", url, headers, Json({{"goal", "g"}}).dump(), 20s);
         });
       }},
      {"connector_invoke",
       [&] {
         const std::string url = daemon_->base_url() + "/api/connectors/mcp_P_s/tools/echo/invoke";
         Json body = {{"session_id", "kill-invoke"}, {"args", {{"message", "direct"}}}};
         waiting.emplace_back(
             [url, headers, body] { (void)http_call("POST", url, headers, body.dump(), 20s); });
       }},
  };
  std::string noted;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.source);
    row.start();
    // The call is noted before it leaves, and stays so while it is out.
    noted += (noted.empty() ? "" : ",") + std::string(row.source);
    ASSERT_NO_FATAL_FAILURE(wait_for_noted(noted));
  }
  daemon_->kill();
  for (std::thread& thread : waiting) thread.join();
  daemon_->start();
  ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  EXPECT_NE(daemon_->stderr_text().find(
                "korvend reconcile: 4 call(s) the daemon stopped while they were out audited and "
                "answered as calls that may have run"),
            std::string::npos)
      << daemon_->stderr_text();
  std::vector<Json> lines = audit_lines();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.source);
    std::vector<Json> of_source;
    for (const Json& line : lines) {
      if (line["source"] == row.source) of_source.push_back(line);
    }
    ASSERT_EQ(of_source.size(), 1u) << Json(lines);
    EXPECT_EQ(of_source[0]["tool_name"], "echo");
    EXPECT_EQ(of_source[0]["decision"], "allow");
    EXPECT_EQ(of_source[0]["result_status"], "error");
  }
  expect_call_answered("kill-chat", "call_c1",
                       "daemon stopped mid-run: the call's outcome is unknown and it may have run");
  EXPECT_EQ(client().scalar("SELECT count(*) FROM calls_out"), "0");

  Json research = client().get_json("/api/research/runs/kill-research")["run"];
  EXPECT_EQ(research["status"], "failed") << research;
  ASSERT_EQ(research["events"].size(), 1u) << research;
  EXPECT_EQ(research["events"][0]["type"], "error") << research;
  EXPECT_EQ(research["events"][0]["message"], "daemon stopped mid-run") << research;
  EXPECT_TRUE(research.contains("completed_at_ms")) << research;
  Json subagents = client().get_json("/api/subagents/runs")["runs"];
  ASSERT_EQ(subagents.size(), 1u) << subagents;
  EXPECT_EQ(subagents[0]["status"], "failed") << subagents;
  EXPECT_EQ(subagents[0]["error"], "daemon stopped mid-run") << subagents;
  EXPECT_EQ(subagents[0]["plan"]["tasks"][0]["id"], "only") << subagents;
  EXPECT_TRUE(subagents[0]["completed_at_ms"].is_number()) << subagents;
  EXPECT_EQ(client().scalar("SELECT count(*) FROM open_runs"), "0");
}

// A research run, a subagent run and a handoff whose child has a call out
// (to a plugin's MCP server that does not answer, or to a client host that
// took it and does not answer) when the kill switch is armed settle the call
// before they answer: the audit journal holds one record of it (allowed,
// ended in an error; the host call's names the run's end and says the call
// may have run), nothing is left noted out, the host's call is withdrawn
// from its queue, and a restart neither audits the call again nor counts
// it.
TEST_F(ClientHostTest, ACallOfAChildRunTheSwitchCutsIsSettledWhenTheRunEnds) {
  start({{"mcp_tool_overrides", {{"mcp_P_s/echo", {{"kind", "read"}}}}}});
  FakeHost host(*daemon_, "desk-child", {kWidgetTool});
  host.follow();
  FakeMcpServer server;
  ASSERT_NO_FATAL_FAILURE(install_hanging_mcp_server(server, 2));
  install_research_expert();

  const std::vector<std::string> headers = {daemon_->auth_header(),
                                            "Content-Type: application/json"};
  const std::string may_have_run = "the call's outcome is unknown and it may have run";
  struct Row {
    const char* source;
    std::function<std::future<std::string>()> start;
    // How the run tells its end: the text its answer holds, and the cause
    // its settled call's record names.
    std::string error;
  };
  const std::vector<Row> rows = {
      {"research",
       [&] {
         const std::string url = daemon_->base_url() + "/api/research";
         Json body = {{"question", "BTC outlook"}, {"run_id", "cut-research"}};
         return std::async(std::launch::async, [url, headers, body] {
           return sse_post(url, headers, body.dump(), nullptr, 20s).raw;
         });
       },
       "research run aborted: kill switch engaged: stop"},
      {"subagent",
       [&] {
         Json plan = {{"root_goal", "rg"},
                      {"tasks",
                       {{{"id", "only"},
                         {"role", "solo"},
                         {"prompt", "p"},
                         {"allowed_tools", {kWidgetTool}}}}}};
         fake_.enqueue(kOpenAiChatPath, openai_text_answer(plan.dump(), 3, 2));
         fake_.enqueue(kOpenAiChatPath, widget_step("call_s1"));
         const std::string url = daemon_->base_url() + "/api/subagents/run";
         return std::async(std::launch::async, [url, headers] {
           return http_call("POST", url, headers, Json({{"goal", "g"}}).dump(), 20s).body;
         });
       },
       "subagent run aborted: kill switch engaged: stop"},
      {"subagent",
       [&] {
         fake_.enqueue(kOpenAiChatPath,
                       openai_tool_calls_stream({{"call_t1", "echo", {{"message", "handoff"}}}}));
         const std::string url = daemon_->base_url() + "/api/handoff/transfer";
         Json transfer = {{"from_task_id", "planner"},
                          {"to_agent", "executor"},
                          {"typed_input", {{"symbol", "BTC"}}},
                          {"history_filter", {{"kind", "summary"}}},
                          {"confidence", 0.9},
                          {"reason", "ready to act"}};
         return std::async(std::launch::async, [url, headers, transfer] {
           return http_call("POST", url, headers, transfer.dump(), 20s).body;
         });
       },
       "kill switch engaged: stop"},
  };
  std::vector<std::future<std::string>> answers;
  std::string noted;
  for (const Row& row : rows) {
    answers.push_back(row.start());
    noted += (noted.empty() ? "" : ",") + std::string(row.source);
    ASSERT_NO_FATAL_FAILURE(wait_for_noted(noted));
  }
  Json taken = host.next_call();
  ASSERT_TRUE(taken.is_object()) << "the host never got the call";
  EXPECT_EQ(taken["tool_call_id"], "call_s1");
  ASSERT_EQ(client().call("POST", "/api/kill_switch", R"({"reason":"stop"})").status, 200);

  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].error);
    ASSERT_EQ(answers[i].wait_for(30s), std::future_status::ready);
    const std::string answer = answers[i].get();
    EXPECT_NE(answer.find(Json(rows[i].error).dump()), std::string::npos) << answer;
  }
  // Settled before the runs answered.
  EXPECT_EQ(client().scalar("SELECT count(*) FROM calls_out"), "0");
  EXPECT_EQ(host_row("desk-child")["pending_tool_call_count"], 0);

  auto records_by_call = [this] {
    std::map<std::string, std::vector<Json>> by_session;
    for (Json& line : audit_lines()) {
      by_session[line["session_id"].get<std::string>()].push_back(std::move(line));
    }
    return by_session;
  };
  // Each call once, as one that may have run, its record naming the run's
  // end as its answer would.
  const std::map<std::string, std::vector<Json>> settled = records_by_call();
  ASSERT_EQ(settled.size(), rows.size()) << Json(settled);
  for (const auto& [session, records] : settled) {
    SCOPED_TRACE(session);
    ASSERT_EQ(records.size(), 1u) << Json(records);
    const Row& row = session == "cut-research"          ? rows[0]
                     : session.starts_with("subagent:") ? rows[1]
                                                        : rows[2];
    EXPECT_EQ(records[0]["source"], row.source);
    EXPECT_EQ(records[0]["tool_name"], &row == &rows[1] ? kWidgetTool : "echo");
    EXPECT_EQ(records[0]["decision"], "allow");
    EXPECT_EQ(records[0]["result_status"], "error");
    // A host call's wait is dropped where it stands; an MCP exchange the
    // cut stops may come back first, with a record of its own.
    if (&row == &rows[1]) {
      EXPECT_EQ(records[0]["result_digest"],
                daemon::json_digest(Json{{"error", row.error + ": " + may_have_run}}));
    }
  }

  daemon_->stop();
  daemon_->start();
  ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  EXPECT_EQ(daemon_->stderr_text().find("korvend reconcile"), std::string::npos)
      << daemon_->stderr_text();
  EXPECT_EQ(records_by_call(), settled);
}

TEST_F(ClientHostTest, AHostWithOnlyTheDottedNameListsTheToolButDoesNotGetTheCall) {
  start();
  FakeHost host(*daemon_, "desk-dotted", {"widget.get_state"});
  host.follow();
  Json manifest = client().get_json("/api/manifest");
  bool listed = false;
  for (const Json& c : manifest["capabilities"]) listed |= c["tool_name"] == kWidgetTool;
  EXPECT_TRUE(listed) << manifest;

  Json result = run_widget_call("host-dotted", "call_d1");
  EXPECT_EQ(result["status"], "requires_client_host");
  EXPECT_EQ(result["result"]["message"],
            "This capability must be executed by a connected client host.");
  EXPECT_EQ(host.next_call(100ms), nullptr);
}

TEST_F(ClientHostTest, AHostWithoutAStreamFetchesTheCallByPolling) {
  start();
  FakeHost host(*daemon_, "desk-poll", {kWidgetTool});
  fake_.enqueue(kOpenAiChatPath, widget_step("call_p1"));
  fake_.enqueue(kOpenAiChatPath, answer_step("polled"));
  const std::string s = "host-poll";
  ASSERT_EQ(client().post_message(s, "what does the chart show").status, 202);

  Json polled;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    HttpResult r = host.poll();
    ASSERT_EQ(r.status, 200) << r.body;
    polled = Json::parse(r.body)["tool_calls"];
    if (!polled.empty()) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(polled.size(), 1u) << "the call never reached the queue";
  EXPECT_EQ(polled[0]["tool_call_id"], "call_p1");
  EXPECT_TRUE(polled[0]["leased_at_ms"].is_number_integer());

  HttpResult posted = host.post_result(s, {{"tool_call_id", "call_p1"}, {"result", "fine"}});
  EXPECT_EQ(posted.body, R"({"delivered":true,"ok":true,"tool_call_id":"call_p1"})");
  std::vector<Json> results = tool_results(s);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "ok");
  EXPECT_EQ(results[0]["result"], "fine");
}

TEST_F(ClientHostTest, WithNoTimeToWaitTheCallTimesOutAndALateResultFindsNothing) {
  start({{"host_tool_timeout_ms", 0}});
  FakeHost host(*daemon_, "desk-slow", {kWidgetTool});
  const std::string s = "host-timeout";
  Json result = run_widget_call(s, "call_t1");
  EXPECT_EQ(result["status"], "error");
  EXPECT_EQ(result["result"].dump(),
            R"({"error":"client_host_timeout","host_id":"desk-slow","ok":false,)"
            R"("tool_name":"widget_get_state"})");
  EXPECT_EQ(host_row("desk-slow")["pending_tool_call_count"], 0);
  HttpResult late = host.post_result(s, {{"tool_call_id", "call_t1"}, {"result", 1}});
  EXPECT_EQ(late.status, 404);
  // A call that failed at the host is allowed, its status an error.
  Json listed = last_audited_call(s);
  EXPECT_EQ(listed["decision"], "allow") << listed;
  EXPECT_EQ(listed["result_status"], "error") << listed;
  EXPECT_FALSE(listed.contains("deny_reason")) << listed;
}

// A host that registered and went silent sorts first, yet the call goes to
// the host that can take it: one following its stream, or one polling. The
// session's followers see, live, which host the call waits for and how long
// it may wait.
TEST_F(ClientHostTest, ACallGoesToAHostThatFollowsOrPollsAndTheSessionSeesTheWait) {
  start();
  FakeHost silent(*daemon_, "desk-a-silent", {kWidgetTool});
  FakeHost following(*daemon_, "desk-b-following", {kWidgetTool});
  following.follow();
  const std::string s = "host-choice";
  fake_.enqueue(kOpenAiChatPath, widget_step("call_c1"));
  fake_.enqueue(kOpenAiChatPath, answer_step("answered"));
  std::atomic<bool> watching = false;
  SseCapture stream;
  std::thread reader([&] {
    stream = sse_read(daemon_->base_url() + "/api/sessions/" + s + "/stream",
                      {daemon_->auth_header()}, [&](const std::vector<SseFrame>& frames) {
                        watching = true;
                        return !frames.empty() && frames.back().data &&
                               frames.back().data->find("\"client_host\"") != std::string::npos;
                      });
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!watching && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(client().post_message(s, "what does the chart show").status, 202);
  Json call = following.next_call();
  ASSERT_TRUE(call.is_object()) << "the following host got no call";
  reader.join();
  ASSERT_TRUE(stream.stopped) << stream.raw;
  EXPECT_EQ(*stream.frames.back().data,
            R"({"content":"tool widget_get_state: handed to client host desk-b-following, )"
            R"(waiting up to 30000 ms","data":{"ephemeral":true,"host_id":"desk-b-following",)"
            R"("source":"client_host","timeout_ms":30000,"tool_call_id":"call_c1",)"
            R"("tool_name":"widget_get_state"},"session_id":"host-choice","type":"trace","v":1})");
  EXPECT_EQ(following.post_result(s, {{"tool_call_id", "call_c1"}, {"result", "seen"}}).body,
            R"({"delivered":true,"ok":true,"tool_call_id":"call_c1"})");
  EXPECT_EQ(tool_results(s)[0]["result"], "seen");
  EXPECT_EQ(host_row("desk-a-silent")["pending_tool_call_count"], 0);

  // A polling host is preferred too, from its first poll on.
  FakeHost polling(*daemon_, "desk-0-polling", {kWidgetTool});
  ASSERT_EQ(polling.poll().status, 200);
  fake_.enqueue(kOpenAiChatPath, widget_step("call_c2"));
  fake_.enqueue(kOpenAiChatPath, answer_step("answered"));
  ASSERT_EQ(client().post_when_idle(s, "and now?").status, 202);
  Json polled;
  deadline = std::chrono::steady_clock::now() + 10s;
  while (polled.empty() && std::chrono::steady_clock::now() < deadline) {
    polled = Json::parse(polling.poll().body)["tool_calls"];
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(polled.size(), 1u) << "the polling host got no call";
  EXPECT_EQ(polled[0]["tool_call_id"], "call_c2");
  EXPECT_EQ(polling.post_result(s, {{"tool_call_id", "call_c2"}, {"result", "polled"}}).status,
            200);
  EXPECT_EQ(tool_results(s, 2)[1]["result"], "polled");
  EXPECT_EQ(host_row("desk-a-silent")["pending_tool_call_count"], 0);
}

// A desktop client with several windows registers a host per window. A
// session's call goes to the host the session was created with, not to a
// host before it in id order whose window closed a moment ago; when its own
// host cannot take the call (it never connected, or does not offer the
// tool), a host that can takes it.
TEST_F(ClientHostTest, ASessionsCallGoesToItsOwnHostWhenThatOneCanTakeIt) {
  start();
  FakeHost b(*daemon_, "desk-b", {kWidgetTool});
  b.follow();
  FakeHost silent(*daemon_, "desk-c-silent", {kWidgetTool});
  FakeHost other(*daemon_, "desk-d-other", {"watchlist.add"});
  other.follow();
  auto session_of = [&](const std::string& host_id) {
    HttpResult created = client().call("POST", "/api/sessions", Json{{"host_id", host_id}}.dump());
    EXPECT_EQ(created.status, 200) << created.body;
    return Json::parse(created.body)["session_id"].get<std::string>();
  };
  // Runs one widget call in a session of `own_host` and answers it from b.
  auto run_call_answered_by_b = [&](const std::string& own_host, const std::string& call_id) {
    SCOPED_TRACE(own_host);
    const std::string s = session_of(own_host);
    fake_.enqueue(kOpenAiChatPath, widget_step(call_id));
    fake_.enqueue(kOpenAiChatPath, answer_step("answered"));
    ASSERT_EQ(client().post_message(s, "what does the chart show").status, 202);
    Json call = b.next_call();
    ASSERT_TRUE(call.is_object()) << "desk-b got no call";
    EXPECT_EQ(call["tool_call_id"], call_id);
    EXPECT_EQ(b.post_result(s, {{"tool_call_id", call_id}, {"result", own_host}}).body,
              R"({"delivered":true,"ok":true,"tool_call_id":")" + call_id + R"("})");
    std::vector<Json> results = tool_results(s);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["result"], own_host);
  };
  run_call_answered_by_b("desk-c-silent", "call_o1");
  run_call_answered_by_b("desk-d-other", "call_o2");
  EXPECT_EQ(host_row("desk-c-silent")["pending_tool_call_count"], 0);

  // A window that followed its stream and closed: its host still counts as
  // one that fetched its calls lately, and it sorts first.
  {
    FakeHost closed(*daemon_, "desk-a-closed", {kWidgetTool});
    closed.follow();
  }
  run_call_answered_by_b("desk-b", "call_o3");
  EXPECT_EQ(host_row("desk-a-closed")["pending_tool_call_count"], 0);
}

// A client that restarts registers again: the call it was handed is handed
// out again at its next poll, and its answer reaches the waiting run.
TEST_F(ClientHostTest, AHostThatRegistersAgainStillAnswersTheCallItWasHanded) {
  start();
  FakeHost host(*daemon_, "desk-restart", {kWidgetTool});
  host.follow();
  const std::string s = "host-restart";
  fake_.enqueue(kOpenAiChatPath, widget_step("call_r1"));
  fake_.enqueue(kOpenAiChatPath, answer_step("answered"));
  ASSERT_EQ(client().post_message(s, "what does the chart show").status, 202);
  ASSERT_TRUE(host.next_call().is_object());
  ASSERT_EQ(host.register_again().status, 200);
  EXPECT_EQ(host_row("desk-restart")["pending_tool_call_count"], 1);
  Json polled = Json::parse(host.poll().body)["tool_calls"];
  ASSERT_EQ(polled.size(), 1u) << polled;
  EXPECT_EQ(polled[0]["tool_call_id"], "call_r1");
  EXPECT_EQ(host.post_result(s, {{"tool_call_id", "call_r1"}, {"result", "after restart"}}).body,
            R"({"delivered":true,"ok":true,"tool_call_id":"call_r1"})");
  std::vector<Json> results = tool_results(s);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "ok");
  EXPECT_EQ(results[0]["result"], "after restart");
}

// A custom capability's description and schema are bounded: at the bound a
// registration is stored, past it the registration is refused with 400
// naming the first field over its bound (with its index) and the bound,
// and nothing of it is kept.
TEST_F(ClientHostTest, CapabilityDescriptionsAndSchemasAreBounded) {
  start();
  auto custom = [](const std::string& name, std::string description, Json schema) {
    return Json{{"id", "desk." + name},
                {"tool_name", name},
                {"description", std::move(description)},
                {"schema", std::move(schema)},
                {"risk", "read"},
                {"surface", Json::array()},
                {"execution_policy", "auto"},
                {"execution_class", "frontend_local"},
                {"connector_id", "client_host"}};
  };
  // An object schema whose compact JSON text takes `bytes` bytes.
  auto schema_of = [](std::size_t bytes) {
    Json schema = {{"type", "object"}, {"description", ""}};
    schema["description"] = std::string(bytes - schema.dump().size(), 's');
    return schema;
  };
  const Json small_schema = {{"type", "object"}};
  struct Case {
    std::string name;
    Json customs;
    int status;
    std::string body;  // the refusal; empty when stored
  };
  const std::vector<Case> cases = {
      {"at both bounds", {custom("a", std::string(8192, 'd'), schema_of(32768))}, 200, ""},
      {"description one byte over",
       {custom("a", "fine", small_schema), custom("b", std::string(8193, 'd'), small_schema)},
       400,
       R"({"error":"custom_capabilities[1].description is longer than 8192 bytes",)"
       R"("field":"custom_capabilities[1].description","limit":8192,"ok":false})"},
      {"schema one byte over",
       {custom("a", "fine", schema_of(32769))},
       400,
       R"({"error":"custom_capabilities[0].schema is longer than 32768 bytes as JSON text",)"
       R"("field":"custom_capabilities[0].schema","limit":32768,"ok":false})"},
      {"a megabyte of each",
       {custom("a", std::string(1000000, 'd'), schema_of(1000000))},
       400,
       R"({"error":"custom_capabilities[0].description is longer than 8192 bytes",)"
       R"("field":"custom_capabilities[0].description","limit":8192,"ok":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "desk-" + std::to_string(&c - cases.data());
    HttpResult answer = client().call("POST", "/api/hosts/register",
                                      Json{{"host_id", id},
                                           {"device_label", "desk"},
                                           {"capabilities", Json::array()},
                                           {"custom_capabilities", c.customs}}
                                          .dump());
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body);
    }
    const Json hosts = client().get_json("/api/hosts");
    bool listed = false;
    for (const Json& host : hosts["hosts"]) listed = listed || host["host_id"] == id;
    EXPECT_EQ(listed, c.status == 200) << hosts.dump();
  }
}

// What a registration may hold and how many hosts the daemon keeps: each
// bound is refused with a message naming it; an enum field of the wrong JSON
// type is refused like any other field, naming it.
TEST_F(ClientHostTest, RegistrationsAreBoundedAndWrongTypesNameTheirField) {
  start();
  auto custom = [](int n, Json risk) {
    const std::string name = "tool_" + std::to_string(n);
    return Json{{"id", "desk." + name},
                {"tool_name", name},
                {"description", ""},
                {"schema", Json::object()},
                {"risk", std::move(risk)},
                {"surface", Json::array()},
                {"execution_policy", "auto"},
                {"execution_class", "frontend_local"},
                {"connector_id", "client_host"}};
  };
  auto registration = [](const std::string& id, Json names, Json customs) {
    return Json{{"host_id", id},
                {"device_label", "desk"},
                {"capabilities", std::move(names)},
                {"custom_capabilities", std::move(customs)}}
        .dump();
  };
  Json at_bound = Json::array();
  for (int n = 0; n < 999; ++n) at_bound.push_back(custom(n, "read"));
  EXPECT_EQ(
      client()
          .call("POST", "/api/hosts/register", registration("desk-full", {kWidgetTool}, at_bound))
          .status,
      200);
  Json over = at_bound;
  over.push_back(custom(999, "read"));
  HttpResult refused =
      client().call("POST", "/api/hosts/register", registration("desk-over", {kWidgetTool}, over));
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body,
            R"({"error":"host_tool_limit","message":"the client host offers 1001 tools )"
            R"((capabilities and custom_capabilities together), more than its limit of 1000",)"
            R"("ok":false})");

  HttpResult wrong_risk = client().call("POST", "/api/hosts/register",
                                        registration("desk-risk", Json::array(), {custom(1, 5)}));
  EXPECT_EQ(wrong_risk.status, 422);
  EXPECT_EQ(wrong_risk.body,
            "Failed to deserialize the JSON body into the target type: "
            "custom_capabilities[0].risk: invalid type: integer `5`, expected string or map at "
            "line 1 column 177");
  HttpResult wrong_status = client().call("POST", "/api/sessions/any/tool_result",
                                          R"({"tool_call_id":"call_1","status":5})");
  EXPECT_EQ(wrong_status.status, 422);
  EXPECT_EQ(wrong_status.body,
            "Failed to deserialize the JSON body into the target type: status: invalid type: "
            "integer `5`, expected string or map at line 1 column 35");

  // The registry holds 64 hosts; a held id may always register again.
  for (int h = 1; h < 64; ++h) {
    HttpResult r = client().call("POST", "/api/hosts/register",
                                 registration("desk-" + std::to_string(h), Json::array(), nullptr));
    ASSERT_EQ(r.status, 200) << h << ": " << r.body;
  }
  for (const std::string& id : {std::string("desk-65"), std::string("  ")}) {
    HttpResult full =
        client().call("POST", "/api/hosts/register", registration(id, Json::array(), nullptr));
    EXPECT_EQ(full.status, 409) << id;
    EXPECT_EQ(full.body,
              R"({"error":"host_limit","message":"the daemon holds 64 client hosts, its limit; )"
              R"(register again under one of their ids","ok":false})");
  }
  EXPECT_EQ(client().get_json("/api/hosts")["hosts"].size(), 64u);
  EXPECT_EQ(client()
                .call("POST", "/api/hosts/register", registration("desk-7", Json::array(), nullptr))
                .status,
            200);
}

TEST_F(ClientHostTest, TheTurnShowsTheCompactedWorkspaceMemoriesAndProfile) {
  start({{"context_budget_bytes", 2000}});
  FakeHost host(*daemon_, "desk-ctx", {kWidgetTool});
  HttpResult created = client().call("POST", "/api/sessions", R"({"host_id":"desk-ctx"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string s = Json::parse(created.body)["session_id"];

  Json symbols = Json::array();
  for (int i = 0; i < 30; ++i) symbols.push_back("SYM" + std::to_string(100 + i));
  Json snapshot = {{"host_id", "ignored"},
                   {"active_surface", "chart"},
                   {"focused_symbols", symbols},
                   {"summary",
                    {{"watchlist", std::string(3000, 'w')},
                     {"chart", {{"period", "1d"}}},
                     {"Orders", Json::array()}}}};
  ASSERT_EQ(host.push_snapshot(snapshot).status, 200);
  ASSERT_EQ(client()
                .call("POST", "/api/memory",
                      R"({"namespace":"notes","content":"the chart period I prefer is daily"})")
                .status,
            200);
  Json tools = Json::array();
  for (int i = 1; i <= 7; ++i) {
    tools.push_back({{"tool_name", "tool" + std::to_string(i)}, {"call_count", 10 - i}});
  }
  Json profile = {{"id", "default"},
                  {"runtime_consistency_score", 0.853},
                  {"most_used_tools", tools},
                  {"detected_patterns", {{{"kind", "fomo"}, {"confidence", 0.5}}}}};
  client().exec(
      "INSERT INTO user_profiles (id, profile_json, version, updated_at_ms) VALUES ('default', '" +
      profile.dump() + "', 1, 1)");

  fake_.enqueue(kOpenAiChatPath, answer_step("daily"));
  client().run_message(s, "which chart period do I prefer");

  std::vector<ReceivedRequest> requests = fake_.requests_to(kOpenAiChatPath);
  ASSERT_EQ(requests.size(), 1u);
  std::optional<Json> context;
  const std::string prefix = "Runtime context JSON:\n";
  Json sent = requests[0].json();
  for (const Json& m : sent["messages"]) {
    if (!m["content"].is_string()) continue;
    // The system messages reach the provider joined to the system prompt.
    const std::string content = m["content"];
    size_t at = content.find(prefix);
    if (at != std::string::npos) context = Json::parse(content.substr(at + prefix.size()));
  }
  ASSERT_TRUE(context) << requests[0].body;
  std::vector<std::string> ref_ids;
  for (const Json& ref : (*context)["context_refs"]) ref_ids.push_back(ref["ref_id"]);
  EXPECT_EQ(ref_ids,
            (std::vector<std::string>{"workspace.summary.Orders", "workspace.summary.chart",
                                      "workspace.summary.watchlist"}));
  EXPECT_EQ((*context)["truncated"], true);
  const Json& shown = (*context)["workspace_snapshot"];
  EXPECT_EQ(shown["host_id"], "desk-ctx");
  EXPECT_EQ(shown["focused_symbols"].size(), 20u);
  EXPECT_EQ(shown["summary"]["workspace.refs"].size(), 3u);
  ASSERT_EQ((*context)["memory_hits"].size(), 1u);
  EXPECT_EQ((*context)["memory_hits"][0]["content"], "the chart period I prefer is daily");
  EXPECT_EQ((*context)["user_profile_summary"],
            "Common tools: tool1 x9, tool2 x8, tool3 x7, tool4 x6, tool5 x5; Runtime "
            "consistency: 85%");

  std::vector<std::string> transitions = client().transitions(s);
  ASSERT_FALSE(transitions.empty());
  EXPECT_EQ(Json::parse(transitions[0])["detail"],
            "workspace_snapshot=yes, context_refs=3, memory_hits=1, truncated=true");
}

}  // namespace
}  // namespace korvend::testing
