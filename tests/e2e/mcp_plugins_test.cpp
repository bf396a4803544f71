// Plugin MCP servers as a client sees them: a plugin's HTTP server as a
// connector (the reference server from the npm registry and the scripted one
// of tests/support), its tools in the connector list, the capabilities and
// the manifest with their risks and policies, direct invocations with their
// journal lines, progress notifications on the session stream (from the
// scripted server and from the reference server over both transports), a
// disabled plugin and a server that is down.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/src/async/test_support.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_mcp_server.hpp"
#include "tests/support/mcp_peers.hpp"
#include "tests/support/sse_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace korvend::testing {
namespace {

using Json = nlohmann::json;

class McpPluginsTest : public ::testing::Test {
 protected:
  // (Re)starts the daemon, writing settings.json first when given.
  void start(const std::string& settings = {}) {
    daemon_->stop();
    if (!settings.empty()) write_file(daemon_->data_dir() / "settings.json", settings);
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  }
  // Calls wait for the daemon's answer: its own limits end every request to
  // a server, so the deadline only catches a daemon that never answers. A
  // stdio server is started anew for each listing and each call, which a
  // loaded machine can stretch far past a client's usual 10 s.
  static constexpr std::chrono::seconds kAnswerDeadline{120};
  HttpResult call(const std::string& method, const std::string& path,
                  const std::string& body = {}) {
    return daemon_->api_call(method, path, body, kAnswerDeadline);
  }
  HttpResult invoke(const std::string& connector, const std::string& tool,
                    const std::string& body = "{}") {
    return call("POST", "/api/connectors/" + connector + "/tools/" + tool + "/invoke", body);
  }
  // Installs a plugin with one HTTP server; `extra` adds manifest keys.
  void install(const std::string& id, const std::string& server_id, const std::string& url,
               Json extra = Json::object()) {
    Json servers = {{{"id", server_id}, {"transport", "http"}, {"url", url}}};
    install_servers(id, servers, std::move(extra));
  }
  // Installs a plugin named as its id with the given MCP server entries.
  void install_servers(const std::string& id, Json servers, Json extra = Json::object()) {
    Json manifest = {{"id", id},
                     {"name", id},
                     {"version", "1"},
                     {"description", ""},
                     {"mcp_servers", std::move(servers)}};
    manifest.update(extra);
    std::filesystem::path dir = daemon_->home() / "plugin-source";
    std::filesystem::create_directories(dir);
    write_file(dir / "plugin.json", manifest.dump());
    HttpResult installed =
        call("POST", "/api/plugins/install", Json{{"path", dir.string()}}.dump());
    ASSERT_EQ(installed.status, 200) << installed.body;
  }
  std::vector<Json> journal() {
    return read_json_lines(daemon_->data_dir() / "audit" / "tool_calls.jsonl");
  }

  std::unique_ptr<DaemonProcess> daemon_ = std::make_unique<DaemonProcess>();
};

std::string dead_url() { return "http://127.0.0.1:" + std::to_string(free_port()) + "/mcp"; }

TEST_F(McpPluginsTest, TheReferenceServerAsAPluginConnector) {
  std::optional<std::filesystem::path> peers = mcp_peers_dir();
  if (!peers) GTEST_SKIP() << kMcpPeersMissing;
  EverythingServer server(*peers);
  ASSERT_TRUE(server.wait_ready()) << server.output();
  // The connector id of "My Plugin!" and its server "__".
  const std::string id = "mcp_My_Plugin_plugin";
  start(R"({"agent":{"mcp_tool_overrides":{")" + id +
        R"(/get-env":{"kind":"read","execution_policy":"deny"}}}})");
  install("My Plugin!", "__", server.url(),
          {{"capabilities", {{{"id", "sum"}, {"tool_name", "get-sum"}, {"kind", " Local-UI "}}}}});

  HttpResult capabilities = call("GET", "/api/connectors/" + id + "/capabilities");
  ASSERT_EQ(capabilities.status, 200) << capabilities.body;
  Json listed = Json::parse(capabilities.body);
  EXPECT_EQ(listed["ok"], true);
  EXPECT_EQ(listed["connector_id"], id);
  std::size_t count = listed["count"];
  ASSERT_EQ(listed["capabilities"].size(), count);
  std::map<std::string, std::pair<std::string, std::string>> risks;
  for (const Json& c : listed["capabilities"]) {
    EXPECT_EQ(c["id"], "mcp.My_Plugin.plugin." + c["tool_name"].get<std::string>());
    EXPECT_EQ(c["connector_id"], id);
    EXPECT_EQ(c["surface"], Json::parse(R"(["mcp","connector"])"));
    EXPECT_EQ(c["execution_class"], "connector_owned");
    risks[c["tool_name"]] = {c["risk"], c["execution_policy"]};
  }
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(risks["echo"], Pair("trading_denied", "confirm"));  // no capability entry
  EXPECT_EQ(risks["get-sum"], Pair("local_ui", "confirm"));     // the plugin's entry
  EXPECT_EQ(risks["get-env"], Pair("read", "deny"));            // the settings' override

  Json connectors = Json::parse(call("GET", "/api/connectors").body)["connectors"];
  ASSERT_EQ(connectors.size(), 3u) << connectors;
  EXPECT_EQ(connectors[2], Json({{"id", id},
                                 {"message", std::to_string(count) + " MCP tools available"},
                                 {"name", "My Plugin! / __"},
                                 {"status", "ok"}}));
  Json manifest = Json::parse(call("GET", "/api/manifest").body);
  EXPECT_EQ(manifest["count"], count + 2);
  EXPECT_TRUE(manifest["connector_error"].is_null()) << manifest["connector_error"];

  HttpResult echoed = invoke(id, "echo", R"({"args":{"message":"hi"}})");
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.body, R"({"ok":true,"result":{"content":[{"text":"Echo: hi","type":"text"}]}})");
  HttpResult no_args = invoke(id, "echo");
  EXPECT_EQ(no_args.status, 502);
  EXPECT_EQ(no_args.body, R"({"error":"MCP tools/call arguments must be an object","ok":false})");
  // The override's deny refuses the call before it reaches the server.
  HttpResult denied = invoke(id, "get-env", R"({"args":{}})");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, R"({"ok":false,"result":{"connector_id":"mcp_My_Plugin_plugin",)"
                         R"("error":"policy_denied","ok":false,"tool_name":"get-env"}})");
  std::vector<Json> lines = journal();
  ASSERT_EQ(lines.size(), 3u);
  const struct {
    const char* decision;
    const char* status;
  } audited[] = {{"allow", "ok"}, {"allow", "error"}, {"deny", "denied"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["connector_id"], id) << i;
    EXPECT_EQ(lines[i]["source"], "connector_invoke") << i;
    EXPECT_EQ(lines[i]["decision"], audited[i].decision) << i;
    EXPECT_EQ(lines[i]["result_status"], audited[i].status) << i;
  }
  EXPECT_EQ(lines[0]["tool_name"], "echo");

  // A disabled plugin contributes no connector.
  ASSERT_EQ(call("POST", "/api/plugins/My%20Plugin!/disable").status, 200);
  EXPECT_EQ(Json::parse(call("GET", "/api/connectors").body)["connectors"].size(), 2u);
  EXPECT_EQ(Json::parse(call("GET", "/api/manifest").body)["count"], 2);
  HttpResult gone = invoke(id, "echo", R"({"args":{"message":"hi"}})");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body,
            R"({"connector_id":"mcp_My_Plugin_plugin","error":"connector_not_found","ok":false})");
}

// "tools/call"s answered as event streams: a progress notification that
// carries the call's token reaches the session's stream as an ephemeral
// trace (never stored), one for a token the call did not send does not, and
// the last final message is the result. The bearer token comes trimmed from
// the variable the server entry names.
TEST_F(McpPluginsTest, ProgressOfAScriptedServerReachesTheSessionStream) {
  daemon_ = std::make_unique<DaemonProcess>(
      DaemonOptions{.env = {{"KORVEND_TEST_MCP_TOKEN", " secret-1 \n"}}});
  ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  FakeMcpServer server;
  install("p", "s", server.url(),
          {{"mcp_servers",
            {{{"id", "s"},
              {"transport", "http"},
              {"url", server.url()},
              {"auth_bearer_env", "KORVEND_TEST_MCP_TOKEN"}}}}});
  auto final_answer = [](const char* text) {
    return Json{{"jsonrpc", "2.0"},
                {"id", kRequestId},
                {"result", {{"content", {{{"type", "text"}, {"text", text}}}}}}};
  };
  server.enqueue(
      "tools/call",
      mcp_event_stream({{{"jsonrpc", "2.0"},
                         {"method", "notifications/progress"},
                         {"params", {{"progressToken", 1}, {"progress", 1}, {"message", "stray"}}}},
                        final_answer("first"),
                        final_answer("last")}));
  server.enqueue_call_with_progress({{{"progress", 1}, {"total", 2}, {"message", "halfway"}}},
                                    final_answer("done")["result"]);

  std::atomic<bool> following = false;
  SseCapture stream;
  std::thread reader([&] {
    stream = sse_read(daemon_->base_url() + "/api/sessions/watch-1/stream",
                      {daemon_->auth_header()}, [&](const std::vector<SseFrame>& frames) {
                        following = true;
                        return !frames.empty();
                      });
  });
  async_test::wait_until([&] { return following.load(); }, "session stream open");
  HttpResult stray =
      invoke("mcp_p_s", "echo", R"({"args":{"message":"x"},"session_id":"watch-1"})");
  HttpResult called =
      invoke("mcp_p_s", "echo", R"({"args":{"message":"x"},"session_id":"watch-1"})");
  reader.join();
  EXPECT_EQ(stray.status, 200);
  EXPECT_EQ(stray.body, R"({"ok":true,"result":{"content":[{"text":"last","type":"text"}]}})");
  EXPECT_EQ(called.status, 200);
  EXPECT_EQ(called.body, R"({"ok":true,"result":{"content":[{"text":"done","type":"text"}]}})");
  ASSERT_EQ(stream.frames.size(), 1u) << stream.raw;
  EXPECT_EQ(stream.frames[0].id, std::nullopt);
  EXPECT_EQ(*stream.frames[0].data,
            R"({"content":"tool echo: halfway","data":{"ephemeral":true,"source":"mcp_progress"},)"
            R"("session_id":"watch-1","type":"trace","v":1})");
  EXPECT_EQ(call("GET", "/api/sessions/watch-1/events").body,
            R"({"events":[],"ok":true,"session_id":"watch-1"})");

  std::vector<ReceivedRequest> received = server.requests();
  ASSERT_FALSE(received.empty());
  for (const ReceivedRequest& r : received) {
    EXPECT_EQ(r.header("authorization"), "Bearer secret-1") << r.body;
  }
}

// A server that floods progress: the session's followers get the latest
// value a few times a second, not one trace per notification, and the last
// value reaches them; a flood that never brings the answer is cut off at the
// bound of the bytes besides the answer and fails the call naming it.
TEST_F(McpPluginsTest, AFloodOfProgressIsCoalescedAndBounded) {
  ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  FakeMcpServer server;
  install("p", "s", server.url());
  const Json done = {{"content", {{{"type", "text"}, {"text", "done"}}}}};
  server.enqueue_progress_flood({.notifications = 5000,
                                 .per_chunk = 500,
                                 .gap = std::chrono::milliseconds(0),
                                 .result = done});
  // About 6 MB of progress, more than the bound, and no answer.
  server.enqueue_progress_flood({.notifications = 40000,
                                 .per_chunk = 1000,
                                 .gap = std::chrono::milliseconds(0),
                                 .result = std::nullopt});

  std::atomic<bool> following = false;
  SseCapture stream;
  std::thread reader([&] {
    stream = sse_read(daemon_->base_url() + "/api/sessions/flood-1/stream",
                      {daemon_->auth_header()}, [&](const std::vector<SseFrame>& frames) {
                        following = true;
                        return !frames.empty() &&
                               frames.back().data->find("5000/5000") != std::string::npos;
                      });
  });
  async_test::wait_until([&] { return following.load(); }, "session stream open");
  HttpResult called =
      invoke("mcp_p_s", "echo", R"({"args":{"message":"x"},"session_id":"flood-1"})");
  reader.join();
  EXPECT_EQ(called.status, 200);
  EXPECT_EQ(called.body, R"({"ok":true,"result":{"content":[{"text":"done","type":"text"}]}})");
  ASSERT_FALSE(stream.frames.empty()) << stream.raw;
  EXPECT_LT(stream.frames.size(), 50u) << "one trace per notification";
  EXPECT_EQ(*stream.frames.back().data,
            R"({"content":"tool echo: 5000/5000","data":{"ephemeral":true,)"
            R"("source":"mcp_progress"},"session_id":"flood-1","type":"trace","v":1})");

  // Reading 4 MB of progress takes a while under the sanitizers.
  HttpResult flooded = daemon_->api_call("POST", "/api/connectors/mcp_p_s/tools/echo/invoke",
                                         R"({"args":{"message":"x"}})", std::chrono::seconds(60));
  EXPECT_NE(flooded.body.find("MCP SSE read failed for `p / s`: the messages besides the answer "
                              "are larger than their limit of 4194304 bytes"),
            std::string::npos)
      << flooded.status << " " << flooded.body;
}

// A server that cannot be reached: "degraded" in the connector list, 502 on
// its routes, and its failure in the manifest's connector_error.
TEST_F(McpPluginsTest, AServerThatIsDown) {
  ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  const std::string url = dead_url();
  install("P", "s", url);
  // The failure says why: the connection to the server's URL failed.
  const std::string failed =
      "MCP HTTP initialize failed for `P / s`: request to " + url + " failed: ";
  Json listed = Json::parse(call("GET", "/api/connectors").body)["connectors"][2];
  EXPECT_EQ(listed["status"], "degraded");
  EXPECT_TRUE(listed.value("message", "").starts_with(failed)) << listed;
  HttpResult capabilities = call("GET", "/api/connectors/mcp_P_s/capabilities");
  EXPECT_EQ(capabilities.status, 502);
  Json refused = Json::parse(capabilities.body);
  EXPECT_EQ(refused["connector_id"], "mcp_P_s");
  EXPECT_TRUE(refused.value("error", "").starts_with(failed)) << refused;
  HttpResult invoked = invoke("mcp_P_s", "echo", R"({"args":{}})");
  EXPECT_EQ(invoked.status, 502);
  EXPECT_TRUE(Json::parse(invoked.body).value("error", "").starts_with(failed)) << invoked.body;
  Json manifest = Json::parse(call("GET", "/api/manifest").body);
  EXPECT_EQ(manifest["count"], 2);
  EXPECT_TRUE(manifest.value("connector_error", "")
                  .starts_with("mcp connector `mcp_P_s` list tools failed: " + failed))
      << manifest["connector_error"];
  // Nothing ran, so nothing was journaled.
  EXPECT_TRUE(journal().empty());
}

// A server that answers the initialize properly and then misbehaves on
// tools/list: each answer is refused with 502 and a message naming what was
// wrong, the daemon keeps serving, and the server's next proper listing is
// read again.
TEST_F(McpPluginsTest, AServerThatMisbehavesOnItsListing) {
  ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  FakeMcpServer server;
  install("P", "s", server.url());
  Json many = Json::array();
  for (int i = 0; i <= 1000; ++i) many.push_back({{"name", "t" + std::to_string(i)}});
  FakeAnswer endless;
  endless.headers = {{"content-type", "text/event-stream"}};
  endless.chunks = std::vector<StreamChunk>{{std::chrono::milliseconds(0), "data: \""}};
  for (int i = 0; i < 9; ++i) endless.chunks->push_back({{}, std::string(1024 * 1024, 'x')});
  const struct {
    const char* what;
    FakeMcpServer::Queued answer;
    std::string error;  // its start
  } cases[] = {
      {"too many tools",
       [&](const Json& request) {
         return mcp_result_answer(request["id"], {{"tools", many}});
       },
       "MCP tools/list of `P / s` offers 1001 tools, more than its limit of 1000"},
      {"another id",
       [](const Json& request) {
         return mcp_result_answer("other-" + request["id"].get<std::string>(),
                                  {{"tools", Json::array()}});
       },
       "MCP HTTP response for `P / s` carries id \"other-"},
      {"too large",
       [](const Json& request) {
         return mcp_result_answer(request["id"],
                                  {{"tools", {{{"name", std::string(9 << 20, 'n')}}}}});
       },
       "MCP HTTP response to `tools/list` for `P / s` is larger than its limit of 4194304 bytes"},
      {"a line without an end", [&](const Json&) { return endless; },
       "MCP SSE read failed for `P / s`: an event-stream line is longer than its limit of 4194304 "
       "bytes"},
  };
  for (const auto& c : cases) {
    server.enqueue_answer("tools/list", c.answer);
    HttpResult listed = call("GET", "/api/connectors/mcp_P_s/capabilities");
    EXPECT_EQ(listed.status, 502) << c.what;
    Json body = Json::parse(listed.body);
    EXPECT_EQ(body["ok"], false) << c.what;
    EXPECT_TRUE(body.value("error", "").starts_with(c.error)) << c.what << ": " << listed.body;
    EXPECT_EQ(call("GET", "/health").status, 200) << c.what;
  }
  HttpResult proper = call("GET", "/api/connectors/mcp_P_s/capabilities");
  EXPECT_EQ(proper.status, 200) << proper.body;
  EXPECT_EQ(Json::parse(proper.body)["count"], 1);
}

Json stdio_server(const std::string& id, const std::string& command, Json args = Json::array()) {
  return {{"id", id}, {"transport", "stdio"}, {"command", command}, {"args", std::move(args)}};
}

// The text of the first content entry of an invocation's result.
std::string first_text(const Json& invoked) {
  Json content = invoked.value("result", Json::object()).value("content", Json::array());
  return content.empty() || !content[0].is_object() ? "" : content[0].value("text", "");
}

// The reference servers as child processes of the daemon, one per listing
// and per call: server-filesystem reads a file of the directory it was
// given and refuses one outside it (an isError result, so 502), and
// server-everything echoes.
TEST_F(McpPluginsTest, TheReferenceServersOverStdio) {
  std::optional<std::filesystem::path> peers = mcp_peers_dir();
  if (!peers) GTEST_SKIP() << kMcpPeersMissing;
  TempDir allowed;
  TempDir elsewhere;
  write_file(allowed / "note.txt", "hello from a file");
  write_file(elsewhere / "secret.txt", "not for the server");
  ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  install_servers(
      "local",
      {stdio_server("files", "node",
                    {mcp_peer_script(*peers, "server-filesystem"), allowed.path().string()}),
       stdio_server("everything", " node ",
                    {mcp_peer_script(*peers, "server-everything"), "stdio"})},
      {{"capabilities", {{{"id", "read"}, {"tool_name", "read_text_file"}, {"kind", "read"}}}}});

  Json listed = Json::parse(call("GET", "/api/connectors/mcp_local_files/capabilities").body);
  ASSERT_EQ(listed["ok"], true) << listed;
  Json read_capability;
  for (const Json& c : listed["capabilities"]) {
    if (c["tool_name"] == "read_text_file") read_capability = c;
  }
  ASSERT_FALSE(read_capability.is_null()) << listed;
  EXPECT_EQ(read_capability["id"], "mcp.local.files.read_text_file");
  EXPECT_EQ(read_capability["risk"], "read");
  EXPECT_EQ(read_capability["execution_policy"], "auto");

  HttpResult inside = invoke("mcp_local_files", "read_text_file",
                             Json{{"args", {{"path", (allowed / "note.txt").string()}}}}.dump());
  EXPECT_EQ(inside.status, 200) << inside.body;
  Json inside_body = Json::parse(inside.body);
  EXPECT_EQ(inside_body["ok"], true);
  EXPECT_EQ(first_text(inside_body), "hello from a file");
  HttpResult outside =
      invoke("mcp_local_files", "read_text_file",
             Json{{"args", {{"path", (elsewhere / "secret.txt").string()}}}}.dump());
  EXPECT_EQ(outside.status, 502) << outside.body;
  Json outside_body = Json::parse(outside.body);
  EXPECT_EQ(outside_body["ok"], false);
  EXPECT_EQ(outside_body["result"]["isError"], true);
  EXPECT_TRUE(
      first_text(outside_body).starts_with("Access denied - path outside allowed directories: "))
      << outside.body;

  Json connectors = Json::parse(call("GET", "/api/connectors").body)["connectors"];
  ASSERT_EQ(connectors.size(), 4u) << connectors;
  EXPECT_EQ(connectors[2]["id"], "mcp_local_files");
  EXPECT_EQ(connectors[3]["id"], "mcp_local_everything");
  EXPECT_EQ(connectors[3]["status"], "ok") << connectors[3];
  HttpResult echoed = invoke("mcp_local_everything", "echo", R"({"args":{"message":"hi"}})");
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.body, R"({"ok":true,"result":{"content":[{"text":"Echo: hi","type":"text"}]}})");
  std::vector<Json> lines = journal();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["result_status"], "error");
  EXPECT_EQ(lines[1]["decision"], "deny");
}

// The reference server reports progress only to a call that sends a
// progress token: the steps of its long-running tool reach the calling
// session's stream as ephemeral traces, over Streamable HTTP and over stdio.
TEST_F(McpPluginsTest, ProgressOfTheReferenceServerReachesTheSessionStream) {
  std::optional<std::filesystem::path> peers = mcp_peers_dir();
  if (!peers) GTEST_SKIP() << kMcpPeersMissing;
  EverythingServer http_server(*peers);
  ASSERT_TRUE(http_server.wait_ready()) << http_server.output();
  ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  install_servers("ref", {{{"id", "http"}, {"transport", "http"}, {"url", http_server.url()}},
                          stdio_server("stdio", "node",
                                       {mcp_peer_script(*peers, "server-everything"), "stdio"})});
  const std::string tool = "trigger-long-running-operation";
  for (const std::string transport : {"http", "stdio"}) {
    SCOPED_TRACE(transport);
    const std::string session = "progress-" + transport;
    std::atomic<bool> following = false;
    std::atomic<bool> stop_following = false;
    std::vector<std::string> traces;
    std::thread reader([&] {
      SseCapture stream = sse_follow(
          daemon_->base_url() + "/api/sessions/" + session + "/stream", {daemon_->auth_header()},
          [&](const std::vector<SseFrame>& frames) {
            following = true;
            return std::count_if(frames.begin(), frames.end(),
                                 [](const SseFrame& f) { return f.data.has_value(); }) == 2;
          },
          stop_following, kAnswerDeadline);
      for (const SseFrame& frame : stream.frames) {
        if (frame.data) traces.push_back(*frame.data);
      }
    });
    async_test::wait_until([&] { return following.load(); }, "session stream open");
    HttpResult called =
        invoke("mcp_ref_" + transport, tool,
               Json{{"args", {{"duration", 1}, {"steps", 2}}}, {"session_id", session}}.dump());
    // The stream waits as long as the call, or stops once the call failed.
    if (called.status != 200) stop_following = true;
    reader.join();
    EXPECT_EQ(called.status, 200) << called.body;
    EXPECT_EQ(first_text(Json::parse(called.body)),
              "Long running operation completed. Duration: 1 seconds, Steps: 2.");
    // Each notification is published by a task of its own, so their order
    // on the stream is not fixed.
    std::sort(traces.begin(), traces.end());
    std::vector<std::string> expected;
    for (const char* step : {"1/2", "2/2"}) {
      expected.push_back(Json{
          {"content", "tool " + tool + ": " + step},
          {"data", {{"ephemeral", true}, {"source", "mcp_progress"}}},
          {"session_id", session},
          {"type", "trace"},
          {"v", 1}}.dump());
    }
    EXPECT_EQ(traces, expected);
    EXPECT_EQ(call("GET", "/api/sessions/" + session + "/events").body,
              R"({"events":[],"ok":true,"session_id":")" + session + "\"}");
  }
}

// Stdio servers that start, fail to start or are never started: each
// listing makes new clients, so a command that cannot start reports the
// same spawn failure every time (no backoff carried over), and a server
// is killed and reaped once its listing is done.
TEST_F(McpPluginsTest, StdioServersAreStartedPerListing) {
  ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  std::filesystem::path pid_file = daemon_->home() / "server.pid";
  install_servers("P", {stdio_server("s", required_test_variable("KORVEND_FAKE_MCP_STDIO_SERVER"),
                                     {"--pid-file", pid_file.string(), "--noise"}),
                        stdio_server("bad", "nope-xyz")});
  const std::string spawn_failed = "failed to spawn MCP stdio server `nope-xyz` via `nope-xyz`";
  for (int round = 0; round < 2; ++round) {
    Json connectors = Json::parse(call("GET", "/api/connectors").body)["connectors"];
    ASSERT_EQ(connectors.size(), 4u) << connectors;
    EXPECT_EQ(connectors[2], Json({{"id", "mcp_P_s"},
                                   {"message", "1 MCP tools available"},
                                   {"name", "P / s"},
                                   {"status", "ok"}}))
        << round;
    EXPECT_EQ(connectors[3], Json({{"id", "mcp_P_bad"},
                                   {"message", spawn_failed},
                                   {"name", "P / bad"},
                                   {"status", "degraded"}}))
        << round;
    std::string pid = read_file(pid_file);
    ASSERT_FALSE(pid.empty());
    async_test::wait_until([&] { return process_gone(pid); }, "the listed server is reaped");
  }
  Json manifest = Json::parse(call("GET", "/api/manifest").body);
  EXPECT_EQ(manifest["connector_error"],
            "mcp connector `mcp_P_bad` list tools failed: " + spawn_failed);
  EXPECT_EQ(manifest["count"], 3);
  HttpResult echoed = invoke("mcp_P_s", "echo", R"({"args":{"message":"hi"}})");
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.body, R"({"ok":true,"result":{"content":[{"text":"Echo: hi","type":"text"}]}})");
  HttpResult not_started = invoke("mcp_P_bad", "echo", R"({"args":{}})");
  EXPECT_EQ(not_started.status, 502);
  EXPECT_EQ(not_started.body, Json({{"error", spawn_failed}, {"ok", false}}).dump());
}

// A plugin's sandbox settings reach the sandbox program only when the
// sandbox is enabled: the program named by KORVEND_SANDBOX_EXEC gets "-p",
// the profile, the command and its arguments, with an environment of only
// the set variables the sandbox names. A missing program fails the start.
TEST_F(McpPluginsTest, SandboxedStdioServers) {
  TempDir recorder_dir;
  std::filesystem::path recorder = recorder_dir / "sandbox-exec";
  std::filesystem::copy_file(source_dir() / "tests/support/record_sandbox_exec.sh", recorder);
  std::filesystem::path data = recorder_dir / "data";
  std::filesystem::create_directories(data);
  daemon_ = std::make_unique<DaemonProcess>(
      DaemonOptions{.env = {{"KORVEND_SANDBOX_EXEC", recorder.string()},
                            {"KORVEND_TEST_SET", "value"},
                            {"KORVEND_TEST_UNSET", std::nullopt}}});
  ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  Json sandbox = {{"enabled", false},
                  {"read", {data.string() + "/"}},
                  {"env", {"KORVEND_TEST_SET", "KORVEND_TEST_UNSET"}}};
  Json server = stdio_server("s", required_test_variable("KORVEND_FAKE_MCP_STDIO_SERVER"),
                             {"--stderr", "started"});
  server["sandbox"] = sandbox;
  install_servers("off", {server});
  EXPECT_EQ(Json::parse(call("GET", "/api/connectors").body)["connectors"][2]["status"], "ok");
  EXPECT_FALSE(std::filesystem::exists(recorder_dir / "args"));

  server["sandbox"]["enabled"] = true;
  install_servers("on", {server});
  ASSERT_EQ(call("POST", "/api/plugins/off/disable").status, 200);
  Json connectors = Json::parse(call("GET", "/api/connectors").body)["connectors"];
  ASSERT_EQ(connectors.size(), 3u) << connectors;
  EXPECT_EQ(connectors[2]["status"], "ok") << connectors[2];
  std::vector<std::string> args = read_nul_fields(recorder_dir / "args");
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], "-p");
  EXPECT_TRUE(args[1].starts_with(
      "(version 1)\n(deny default)\n(allow process*)\n(allow signal (target self))\n"
      "(allow sysctl-read)\n(allow file-read-metadata)\n(allow file-read*"))
      << args[1];
  EXPECT_TRUE(args[1].ends_with(" \n(subpath \"" + data.string() + "\"))\n")) << args[1];
  EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()),
            (std::vector<std::string>{required_test_variable("KORVEND_FAKE_MCP_STDIO_SERVER"),
                                      "--stderr", "started"}));
  EXPECT_EQ(read_nul_fields(recorder_dir / "environ"),
            (std::vector<std::string>{"KORVEND_TEST_SET=value"}));

  // Without the sandbox program the server is never started unconfined.
  daemon_->stop();
  daemon_ = std::make_unique<DaemonProcess>(
      DaemonOptions{.env = {{"KORVEND_SANDBOX_EXEC", (recorder_dir / "missing").string()}}});
  ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  server["command"] = "node";
  install_servers("on", {server});
  EXPECT_EQ(Json::parse(call("GET", "/api/connectors").body)["connectors"][2]["message"],
            "stdio sandbox requested for `node` but /usr/bin/sandbox-exec is not available");
}

}  // namespace
}  // namespace korvend::testing
