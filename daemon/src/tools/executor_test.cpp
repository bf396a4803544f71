/*
 * Sends tool calls through execute_recorded_tool_call on a daemon state in a temporary folder,
 * then checks what each call leaves: its outcome, its line in the audit journal and its row in the
 * audit chain. Requests come from call(), go through the fixture's run() or run_recorded(), and
 * journal() and chain_payloads() read the two records back. The table tests start with no records
 * and make one call per case in order, so record i belongs to case i; an extra call in between
 * would shift that match. The remaining tests cover the kill switch, calls made at once and a
 * journal that cannot be written.
 */
#include "daemon/src/tools/executor.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/src/async/test_support.hpp"
#include "base/src/json_writer.hpp"
#include "daemon/src/audit/chain.hpp"
#include "daemon/src/plugins/plugins.hpp"
#include "daemon/src/state_testing.hpp"
#include "daemon/src/tools/kill_switch_control.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_mcp_server.hpp"

namespace korvend::daemon {
namespace {

using records::PermissionDecision;
using records::ToolOwnershipClass;
using Json = nlohmann::json;

// The defaults give a call that policy allows and that its connector runs, so a case names just
// what it changes. Braces become JSON by nlohmann's rule: a list of pairs that start with a string
// is an object, as {{"limit", 3}}, while {nullptr, "x"} is the array [null,"x"].
ToolCallRequest call(std::string connector_id, std::string tool_name, Json args,
                     ToolOwnershipClass cls = ToolOwnershipClass::kConnectorOwned,
                     PermissionDecision decision = PermissionDecision::kAllow) {
  return {.connector_id = std::move(connector_id),
          .tool_name = std::move(tool_name),
          .tool_call_id = "call-1",
          .session_id = "s1",
          .args = std::move(args),
          .decision = decision,
          .execution_class = cls,
          .execution_policy = records::ExecutionPolicy::kAuto};
}

// Each test gets its own folder, runtime and state, so no record carries over from another test.
// The members are destroyed in reverse order: the state goes first and the temporary folder last,
// after whatever was using its files.
struct ExecutorTest : ::testing::Test {
  store::testing::TempDir tmp;
  Runtime rt{{.workers = 1}};
  AppState state = testing::make_test_state(tmp.path());

  // Blocks the test's thread until the coroutine has finished or the deadline has passed, so a
  // call that hangs fails the test instead of stalling it.
  RecordedToolCall run_recorded(ToolCallRequest request) {
    return async_test::run_with_deadline(
        rt, execute_recorded_tool_call(state, kSourceChat, std::move(request)));
  }
  // A call whose record is written.
  Result<ToolCallResult> run(ToolCallRequest request) {
    RecordedToolCall called = run_recorded(std::move(request));
    // Uses EXPECT, not ASSERT: ASSERT needs a function returning void, and the outcome is still
    // worth checking when the record is missing.
    EXPECT_EQ(called.missing_record, std::nullopt);
    return std::move(called.outcome);
  }
  // Reads the file anew at each call, so it shows the lines written so far. A line that is not
  // valid JSON makes parse throw, which fails the test.
  std::vector<Json> journal() {
    std::vector<Json> lines;
    for (const std::string& line : korvend::testing::read_lines(state.config->tool_audit_path)) {
      lines.push_back(Json::parse(line));
    }
    return lines;
  }
  std::vector<std::string> chain_payloads() {
    auto rows = store::with_connection(state.store, [](store::Connection& conn) {
      auto select = conn.prepare("SELECT payload_json FROM audit WHERE stream = 'tool_call'");
      if (!select) return Result<std::vector<std::string>>(std::unexpect, select.error());
      return store::collect_rows(*select,
                                 [](const store::Statement& row) { return row.column_text(0); });
    });
    // A failed query gives an empty list, which the callers' checks on the number of rows then
    // report.
    return rows ? *rows : std::vector<std::string>{};
  }
};

// Every refusal is a result with its status, and each path is audited with
// its own decision and reason.
TEST_F(ExecutorTest, RefusalsAndRoutesAreResultsWithTheirAudit) {
  // The expected results are compact JSON text with the keys in alphabetical order, because
  // nlohmann::json keeps its objects sorted; a result written in another key order would not
  // match. In the second case "memory__" is 8 characters, exactly the connector id's 6 plus 2, and
  // the strip needs more than that, so the name stays whole.
  const struct {
    const char* what;
    ToolCallRequest request;
    std::string result;
    const char* status;
    const char* decision;
    const char* deny_reason;  // nullptr: none
  } cases[] = {
      {"a memory tool other than memory_search", call("memory", "memory.search", Json::object()),
       R"({"error":"memory_tool_not_found","ok":false,"tool_name":"memory.search"})", "error",
       "deny", nullptr},
      {"the prefix alone is not stripped", call("memory", "memory__", Json::object()),
       R"({"error":"memory_tool_not_found","ok":false,"tool_name":"memory__"})", "error", "deny",
       nullptr},
      {"arguments without query", call("memory", "memory_search", {{"limit", 3}}),
       R"({"error":"missing field `query`","ok":false})", "error", "deny", nullptr},
      {"arguments neither object nor array", call("memory", "memory_search", "x"),
       R"({"error":"invalid type: string \"x\", expected struct MemorySearchQuery","ok":false})",
       "error", "deny", nullptr},
      {"the renaming prefix is stripped, arguments as an array",
       call("memory", "memory__memory_search", {nullptr, "x"}), R"({"hits":[],"ok":true})", "ok",
       "allow", nullptr},
      {"frontend_local goes to the client hosts",
       call("memory", "memory_search", {{"query", "x"}}, ToolOwnershipClass::kFrontendLocal),
       R"({"error":"requires_client_host","message":"This capability must be executed by a )"
       R"(connected client host.","ok":false,"tool_name":"memory_search"})",
       "requires_client_host", "allow", nullptr},
      {"an unknown connector", call("mcp_p_s", "mcp_p_s__quote", Json::object()),
       R"({"connector_id":"mcp_p_s","error":"connector_not_found","ok":false})", "error", "deny",
       "connector_not_found"},
      {"a denied call never runs",
       call("memory", "memory_search", {{"query", "x"}}, ToolOwnershipClass::kConnectorOwned,
            PermissionDecision::kDeny),
       R"({"connector_id":"memory","error":"policy_denied","ok":false,"tool_name":)"
       R"("memory_search"})",
       "denied", "deny", "policy_denied"},
  };
  for (const auto& c : cases) {
    Result<ToolCallResult> outcome = run(c.request);
    ASSERT_TRUE(outcome) << c.what;
    EXPECT_EQ(json::compact(outcome->result), c.result) << c.what;
    EXPECT_EQ(tool_result_status_str(outcome->status), c.status) << c.what;
  }
  std::vector<Json> lines = journal();
  std::vector<std::string> payloads = chain_payloads();
  // The sizes are asserted before the loop, as it indexes both lists by the case's number.
  ASSERT_EQ(lines.size(), std::size(cases));
  ASSERT_EQ(payloads.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& c = cases[i];
    const Json& line = lines[i];
    EXPECT_EQ(line["source"], "chat") << c.what;
    EXPECT_EQ(line["decision"], c.decision) << c.what;
    EXPECT_EQ(line["result_status"], c.status) << c.what;
    if (c.deny_reason) {
      EXPECT_EQ(line["deny_reason"], c.deny_reason) << c.what;
    } else {
      // Without a reason the key is left out, not written as null. A memory tool's own failure is
      // such a case: answered() turns its error status into "deny" but gives no reason.
      EXPECT_FALSE(line.contains("deny_reason")) << c.what;
    }
    // Compares parsed values, so the journal line and the chain row must hold the same record,
    // whatever the spacing or key order of their text.
    EXPECT_EQ(Json::parse(payloads[i]), line) << c.what;
  }
  // The stripped name is the one recorded.
  EXPECT_EQ(lines[4]["tool_name"], "memory_search");
  // The prefix is stripped before the connector is looked up, so even a call on an unknown
  // connector is recorded under the short name: "mcp_p_s__quote" loses 7 + 2 characters and leaves
  // "quote".
  EXPECT_EQ(lines[6]["tool_name"], "quote");
}

// Calls on a plugin connector go to its MCP server as "tools/call" under the
// stripped name. An answer is the result as the server sent it (an error
// status only when `isError` is the boolean true); a server that cannot be
// used and arguments that are not an object are the error outcome, audited
// as allowed with the digest of the message.
TEST_F(ExecutorTest, PluginToolsRunOnTheirMcpServer) {
  using korvend::testing::FakeMcpServer;
  using korvend::testing::mcp_result_answer;
  FakeMcpServer server;
  // Installs a plugin by writing its state file under the plugins folder, where find_connector
  // looks. Server "s" of plugin "p" is then reached as connector "mcp_p_s". A failed ASSERT in
  // here leaves just the lambda; the test goes on, marked as failed.
  auto add_plugin = [&](std::string id, bool enabled, std::string url) {
    plugins::InstalledPlugin plugin;
    plugin.manifest.id = id;
    plugin.manifest.name = "P";
    plugins::McpServerRef ref;
    ref.id = "s";
    ref.transport = "http";
    ref.url = std::move(url);
    plugin.manifest.mcp_servers = {ref};
    plugin.enabled = enabled;
    std::filesystem::create_directories(state.config->plugins_dir / id);
    ASSERT_TRUE(write_plugin_state(state.config->plugins_dir / id / kPluginStateFile, plugin));
  };
  add_plugin("p", true, server.url());
  // The disabled plugin points at the same running server, so the enabled flag alone explains why
  // its connector is not found.
  add_plugin("off", false, server.url());
  add_plugin("down", true,
             "http://127.0.0.1:" + std::to_string(korvend::testing::free_port()) + "/mcp");
  // The queued answer serves the first "tools/call", so the case that expects it must stay first
  // in the table; the later calls get the fake server's own answers.
  server.enqueue("tools/call", mcp_result_answer(korvend::testing::kRequestId,
                                                 {{"content", Json::array()}, {"isError", "yes"}}));

  const struct {
    const char* what;
    ToolCallRequest request;
    std::string result;  // or the start of the error's message
    const char* status;  // nullptr: the error outcome
    const char* decision;
    const char* deny_reason;  // nullptr: none
  } cases[] = {
      {"isError given as a string is no failure", call("mcp_p_s", "echo", {{"message", "a"}}),
       R"({"content":[],"isError":"yes"})", "ok", "allow", nullptr},
      {"the renaming prefix is stripped", call("mcp_p_s", "mcp_p_s__echo", {{"message", "hi"}}),
       R"({"content":[{"text":"Echo: hi","type":"text"}]})", "ok", "allow", nullptr},
      {"isError true", call("mcp_p_s", "nope", Json::object()),
       R"({"content":[{"text":"Tool not found","type":"text"}],"isError":true})", "error", "deny",
       nullptr},
      {"arguments that are not an object", call("mcp_p_s", "echo", Json::array({1})),
       "MCP tools/call arguments must be an object", nullptr, "allow", nullptr},
      {"a server that cannot be reached", call("mcp_down_s", "echo", Json::object()),
       "MCP HTTP initialize failed for `P / s`: request to ", nullptr, "allow", nullptr},
      {"a disabled plugin has no connector", call("mcp_off_s", "echo", Json::object()),
       R"({"connector_id":"mcp_off_s","error":"connector_not_found","ok":false})", "error", "deny",
       "connector_not_found"},
  };
  for (const auto& c : cases) {
    Result<ToolCallResult> outcome = run(c.request);
    if (c.status == nullptr) {
      ASSERT_FALSE(outcome) << c.what;
      // Just the start of the message is compared, since what follows "request to " in the
      // unreachable case is not fixed by the table.
      EXPECT_TRUE(outcome.error().message().starts_with(c.result))
          << c.what << ": " << outcome.error().message();
      continue;
    }
    ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().report();
    EXPECT_EQ(json::compact(outcome->result), c.result) << c.what;
    EXPECT_EQ(tool_result_status_str(outcome->status), c.status) << c.what;
  }
  std::vector<Json> lines = journal();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(lines[i]["decision"], c.decision) << c.what;
    // An error outcome has no status of its own, yet its record says "error" next to the decision
    // "allow": the call was permitted, and failed on the way.
    EXPECT_EQ(lines[i]["result_status"], c.status ? c.status : "error") << c.what;
    EXPECT_EQ(lines[i].contains("deny_reason"), c.deny_reason != nullptr) << c.what;
  }
  EXPECT_EQ(lines[1]["tool_name"], "echo");
  // The digest is taken of the message alone, which also pins its full text, where the loop above
  // compared a prefix.
  EXPECT_EQ(lines[3]["result_digest"], json_digest("MCP tools/call arguments must be an object"));

  // Each call initialized the server afresh; the array arguments were never
  // sent, and the stripped name was.
  std::vector<std::string> calls;
  for (const korvend::testing::ReceivedRequest& r : server.requests()) {
    Json body = r.json();
    if (body["method"] == "tools/call") calls.push_back(body["params"]["name"]);
  }
  // The first three cases reach the tool. The array arguments are refused on the client's side,
  // the unreachable server has another address, and the disabled plugin has no connector.
  EXPECT_EQ(calls, (std::vector<std::string>{"echo", "echo", "nope"}));
  std::vector<std::string> methods = server.methods();
  // Four, one more than the tool calls: the call with array arguments also initialized the server
  // before its arguments were refused. The last two cases never contact this server.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "initialize"), 4);
}

// The request is one that would succeed otherwise, so the refusal can come from the kill switch
// alone. run_call reads the switch before it looks at the policy decision or picks a route.
TEST_F(ExecutorTest, AnArmedKillSwitchStopsEveryCall) {
  async_test::run_with_deadline(rt, arm_kill_switch(state, "r", 5));
  Result<ToolCallResult> outcome = run(call("memory", "memory_search", {{"query", "x"}}));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(json::compact(outcome->result),
            R"({"connector_id":"memory","error":"kill_switch_engaged","ok":false,"reason":"r",)"
            R"("tool_name":"memory_search"})");
  // The status is kError, not the kDenied of a policy refusal; the two are told apart by the
  // status as well as by the audited decision.
  EXPECT_EQ(outcome->status, records::ToolResultStatus::kError);
  std::vector<Json> lines = journal();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["decision"], "deny_kill_switch");
  EXPECT_EQ(lines[0]["deny_reason"], "kill_switch_engaged");
}

// Calls made at once share their audit writes; each still leaves its own
// line and chain row, the chain stays linked, and each caller resumes with
// its record written.
TEST_F(ExecutorTest, ConcurrentCallsEachLeaveTheirRecord) {
  constexpr int kCalls = 24;
  std::vector<boost::asio::awaitable<void>> tasks;
  for (int i = 0; i < kCalls; ++i) {
    // The lambda captures nothing and takes what it needs as parameters, which are kept in the
    // coroutine's frame. Captures would live in the temporary lambda object, gone before the task
    // runs. The fixture reference stays valid because run_tasks returns before the test ends.
    tasks.push_back([](ExecutorTest& t, int i) -> boost::asio::awaitable<void> {
      ToolCallRequest request = call("memory", "memory_search", {{"query", "q"}});
      // A session id per call makes its record recognizable among the 24.
      request.session_id = "s" + std::to_string(i);
      RecordedToolCall called =
          co_await execute_recorded_tool_call(t.state, kSourceChat, std::move(request));
      EXPECT_TRUE(called.outcome && called.outcome->status == records::ToolResultStatus::kOk);
      EXPECT_FALSE(called.missing_record);
      // Written before the call returned.
      std::string journal = korvend::testing::read_file(t.state.config->tool_audit_path);
      // The closing quote is part of the search, so "s1" is not found in the line of "s10".
      EXPECT_NE(journal.find("\"session_id\":\"s" + std::to_string(i) + "\""), std::string::npos);
    }(*this, i));
  }
  async_test::run_tasks(rt, std::move(tasks));
  std::set<std::string> sessions;
  for (const Json& line : journal()) sessions.insert(line["session_id"]);
  // The set shows that no session's line was lost, and the count of chain rows below shows that no
  // row was lost or written twice.
  EXPECT_EQ(sessions.size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(chain_payloads().size(), static_cast<size_t>(kCalls));
  auto links = store::with_connection(state.store, [](store::Connection& conn) {
    // Reads the whole table in id order, not one stream, because each row links to the row stored
    // just before it.
    auto select = conn.prepare("SELECT prev_hash, curr_hash FROM audit ORDER BY id");
    if (!select)
      return Result<std::vector<std::pair<std::string, std::string>>>(std::unexpect,
                                                                      select.error());
    return store::collect_rows(*select, [](const store::Statement& row) {
      return Result<std::pair<std::string, std::string>>(
          std::pair{row.column_text(0).value_or("?"), row.column_text(1).value_or("?")});
    });
  });
  ASSERT_TRUE(links);
  // Starts at the second row, as the first has none before it: row 1's prev_hash must be row 0's
  // curr_hash, and so on.
  for (size_t i = 1; i < links->size(); ++i) EXPECT_EQ((*links)[i].first, (*links)[i - 1].second);
}

// The journal failing costs one line on standard error and nothing else:
// the call's record is its chain row, stored, and its line is owed until
// the journal takes writes (the next record's commit writes it first).
TEST_F(ExecutorTest, AJournalThatCannotBeWrittenLeavesTheResultAndTheChainRow) {
  const std::filesystem::path folder = state.config->tool_audit_path.parent_path();
  // A plain file where the journal's folder belongs makes opening anything beneath it fail with
  // "Not a directory", even for root, whom removed write permission would not stop.
  korvend::testing::write_file(folder, "not a folder");
  ::testing::internal::CaptureStderr();
  RecordedToolCall called = run_recorded(call("memory", "memory_search", {{"query", "x"}}));
  std::string err = ::testing::internal::GetCapturedStderr();
  const Result<ToolCallResult>& outcome = called.outcome;
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, records::ToolResultStatus::kOk);
  EXPECT_EQ(called.missing_record, std::nullopt);
  // The whole captured text is compared, so a second message or a repeated one would fail here.
  EXPECT_EQ(err,
            "korvend audit write failed for memory:memory_search: Not a directory (os error "
            "20)\n");
  EXPECT_EQ(chain_payloads().size(), 1u);

  // Frees the path, so that the next commit can create the folder and write the journal.
  std::filesystem::remove(folder);
  RecordedToolCall next = run_recorded(call("memory", "memory_search", {{"query", "y"}}));
  EXPECT_EQ(next.missing_record, std::nullopt);
  std::vector<Json> lines = journal();
  // Two lines after one more call: the owed one and the new one. Had the first been dropped, there
  // would be one.
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> chained = chain_payloads();
  ASSERT_EQ(chained.size(), 2u);
  // Matching by position also checks the order: the owed line comes before the newer one, as in
  // the chain.
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(lines[i], Json::parse(chained[i])) << i;
}

}  // namespace
}  // namespace korvend::daemon
