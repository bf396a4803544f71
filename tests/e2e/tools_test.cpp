// Tools as a client sees them: the connector list, a connector's
// capabilities, the manifest with host tools, direct invocations with their
// journal lines and chain rows, the kill switch and hard-deny prefixes on
// invocations, and the persistent permission rules in settings.json.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/daemon_process.hpp"
#include "tests/support/sqlite_file.hpp"

namespace korvend::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Drives a real daemon process over HTTP and checks both its answers and the files it leaves in
// its data directory. GoogleTest builds a new fixture for each test, so each test has its own
// daemon_, already launched: a test either waits for it or calls start() to relaunch it with
// settings. Requests go through call(), with invoke() building the path of a tool invocation on
// top of it. The journal, the SQLite file and settings.json are then read straight from disk, past
// the daemon.
class ToolsTest : public ::testing::Test {
 protected:
  // Writes settings.json before the daemon starts, when given.
  void start(const std::string& settings = {}) {
    // The running process has to end first, so that the new one finds the settings file in place
    // when it launches. With empty settings the file is left as it was.
    daemon_.stop();
    if (!settings.empty()) write_file(daemon_.data_dir() / "settings.json", settings);
    daemon_.start();
    // ASSERT_TRUE needs a function returning void; on failure it leaves start() itself, with the
    // daemon's stderr as the message.
    ASSERT_TRUE(daemon_.wait_ready()) << daemon_.stderr_text();
  }
  HttpResult call(const std::string& method, const std::string& path,
                  const std::string& body = {}) {
    // Token and base URL are asked of daemon_ on each call, so no value from before a restart is
    // reused.
    std::vector<std::string> headers = {"Authorization: Bearer " + daemon_.token()};
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return http_call(method, daemon_.base_url() + path, headers, body);
  }
  HttpResult invoke(const std::string& connector, const std::string& tool,
                    const std::string& body = "{}") {
    // Both names go into the path unescaped, so callers must pass text that is valid in a URL
    // segment.
    return call("POST", "/api/connectors/" + connector + "/tools/" + tool + "/invoke", body);
  }
  fs::path journal_path() const { return daemon_.data_dir() / "audit" / "tool_calls.jsonl"; }
  std::vector<std::string> journal_lines() const { return read_lines(journal_path()); }

  DaemonProcess daemon_;
};

mode_t file_mode(const fs::path& p) {
  // Zero-initialised, so if stat fails the mode is 0 and a comparison with 0600 fails instead of
  // reading garbage.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits: a regular file with mode 0100600 gives 0600.
  return st.st_mode & 0777;
}

TEST_F(ToolsTest, ConnectorsCapabilitiesAndTheManifestWithHostTools) {
  ASSERT_TRUE(daemon_.wait_ready()) << daemon_.stderr_text();
  // Bodies compared as text also pin key order and spacing, unlike the parsed comparisons further
  // down.
  EXPECT_EQ(call("GET", "/api/connectors").body,
            R"({"connectors":[{"id":"client_host","message":"No client host connected",)"
            R"("name":"Client Host","status":"degraded"},{"id":"memory","message":)"
            R"("Local Korvend memory ready","name":"Local Memory","status":"ok"}]})");
  Json memory = Json::parse(call("GET", "/api/connectors/memory/capabilities").body);
  EXPECT_EQ(memory["count"], 1);
  EXPECT_EQ(memory["capabilities"][0]["id"], "memory.search");
  HttpResult unknown = call("GET", "/api/connectors/x/capabilities");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"connector_id":"x","error":"connector_not_found","ok":false})");

  Json manifest = Json::parse(call("GET", "/api/manifest").body);
  EXPECT_EQ(manifest["ok"], true);
  EXPECT_EQ(manifest["version"], "korvend_agent_manifest.v1");
  EXPECT_EQ(manifest["source"], "connectors");
  EXPECT_EQ(manifest["count"], 2);
  EXPECT_TRUE(manifest["connector_error"].is_null());

  // The tail of a JSON object: each use below puts its own id in front, and the closing brace is
  // already here. Both custom capabilities therefore share the tool name memory_search and differ
  // only in id.
  const std::string custom =
      R"("tool_name":"memory_search","description":"d","schema":{},"risk":"read",)"
      R"("surface":["host"],"execution_policy":"auto","execution_class":"frontend_local",)"
      R"("connector_id":"client_host"})";
  // Built to collide: three spellings of one capability, an id the memory connector already has,
  // and a new id whose tool name is taken.
  HttpResult reg = call("POST", "/api/hosts/register",
                        R"({"host_id":"desk","device_label":"Desk","capabilities":)"
                        R"(["watchlist.add","watchlist_add","Watchlist.Add"],)"
                        R"("custom_capabilities":[{"id":"memory.search",)" +
                            custom + R"(,{"id":"desk.search",)" + custom + "]}");
  ASSERT_EQ(reg.status, 200) << reg.body;
  EXPECT_EQ(Json::parse(call("GET", "/api/connectors").body)["connectors"][0],
            Json({{"id", "client_host"},
                  {"message", "Client host bridge connected"},
                  {"name", "Client Host"},
                  {"status", "ok"}}));
  manifest = Json::parse(call("GET", "/api/manifest").body);
  std::vector<std::pair<std::string, std::string>> listed;
  for (const Json& c : manifest["capabilities"]) listed.emplace_back(c["id"], c["tool_name"]);
  // The vector comparison checks order too. The three watchlist spellings became one entry, the
  // host's memory.search did not add a second one, and desk.search kept its id but got the
  // connector's name as a prefix to its tool name.
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                        {"workspace.fetchContextRef", "workspace_fetchContextRef"},
                        {"memory.search", "memory_search"},
                        {"watchlist.add", "watchlist_add"},
                        {"desk.search", "client_host__memory_search"}}));
  Json host = Json::parse(call("GET", "/api/connectors/client_host/capabilities").body);
  // The four manifest entries less memory.search, which is the memory connector's own.
  EXPECT_EQ(host["count"], 3);

  // Only the built-in tools of a connector can be invoked directly.
  HttpResult announced = invoke("client_host", "watchlist_add");
  EXPECT_EQ(announced.status, 404);
  EXPECT_EQ(announced.body,
            R"({"error":"capability_not_found","ok":false,"tool_name":"watchlist_add"})");
  HttpResult needs_host = invoke("client_host", "workspace_fetchContextRef",
                                 R"({"args":{"refId":"r"},"session_id":"s1"})");
  // Unlike watchlist_add this tool is found, but a direct invocation does not run it, even with
  // the host desk registered: 409, not 404.
  EXPECT_EQ(needs_host.status, 409);
  EXPECT_EQ(needs_host.body,
            R"({"ok":false,"result":{"error":"requires_client_host","message":"This capability )"
            R"(must be executed by a connected client host.","ok":false,"tool_name":)"
            R"("workspace_fetchContextRef"}})");
}

TEST_F(ToolsTest, InvokingTheMemorySearchIsJournaledAndChained) {
  ASSERT_TRUE(daemon_.wait_ready()) << daemon_.stderr_text();
  // The unknown key "other" is ignored, and a search without hits is still a success.
  HttpResult searched = invoke("memory", "memory_search", R"({"args":{"query":"x"},"other":1})");
  EXPECT_EQ(searched.status, 200);
  EXPECT_EQ(searched.body, R"({"ok":true,"result":{"hits":[],"ok":true}})");

  std::vector<std::string> lines = journal_lines();
  ASSERT_EQ(lines.size(), 1u);
  // Key order is read from the raw line, because Json keeps object keys sorted and would lose the
  // order written.
  EXPECT_EQ(
      keys_in_order(lines[0]),
      (std::vector<std::string>{"timestamp_ms", "session_id", "connector_id", "tool_name", "source",
                                "decision", "result_status", "args_digest", "result_digest"}));
  Json line = Json::parse(lines[0]);
  EXPECT_EQ(line["connector_id"], "memory");
  EXPECT_EQ(line["tool_name"], "memory_search");
  EXPECT_EQ(line["source"], "connector_invoke");
  EXPECT_EQ(line["decision"], "allow");
  EXPECT_EQ(line["result_status"], "ok");
  // Fixed digests: a change to the bytes hashed for the same arguments or result fails here.
  EXPECT_EQ(line["args_digest"],
            "sha256:3b7b5a17b6341261ae9f7ba2054b1c2aebc1937087a423f16f88bc40ec2ec0c1");
  EXPECT_EQ(line["result_digest"],
            "sha256:aa653f8a7e92a92e61f54e5bfe70d757a24be874c4cf8a03f8818014973f75a9");
  // The request named no session. A UUID in text form is 32 hex digits and 4 hyphens.
  EXPECT_EQ(line["session_id"].get<std::string>().size(), 36u);  // a new UUID
  EXPECT_EQ(file_mode(journal_path()), 0600u);
  {
    SqliteFile db(daemon_.data_dir() / "korvend.sqlite");
    std::string payload = db.scalar("SELECT payload_json FROM audit WHERE stream = 'tool_call'");
    // The chain row has its keys in alphabetical order, the journal line in its own, so the two
    // are compared as parsed values below.
    EXPECT_EQ(keys_in_order(payload),
              (std::vector<std::string>{"args_digest", "connector_id", "decision", "result_digest",
                                        "result_status", "session_id", "source", "timestamp_ms",
                                        "tool_name"}));
    EXPECT_EQ(Json::parse(payload), line);
  }
  EXPECT_EQ(call("GET", "/api/audit/chain/verify").body, R"({"ok":true,"verdict":"valid"})");

  // A known connector without the tool answers with the tool's name; an unknown connector answers
  // with the connector's.
  HttpResult nope = invoke("memory", "nope");
  EXPECT_EQ(nope.status, 404);
  EXPECT_EQ(nope.body, R"({"error":"capability_not_found","ok":false,"tool_name":"nope"})");
  HttpResult elsewhere = invoke("mcp_p_s", "quote");
  EXPECT_EQ(elsewhere.status, 404);
  EXPECT_EQ(elsewhere.body,
            R"({"connector_id":"mcp_p_s","error":"connector_not_found","ok":false})");

  // Arguments the memory search cannot read: a result, audited as denied.
  for (std::string args : {R"({"args":{"limit":2}})", R"({})", R"({"args":7})"}) {
    HttpResult unreadable = invoke("memory", "memory_search", args);
    EXPECT_EQ(unreadable.status, 502) << args;
    Json body = Json::parse(unreadable.body);
    EXPECT_EQ(body["ok"], false) << args;
    EXPECT_EQ(body["result"]["ok"], false) << args;
    EXPECT_TRUE(body["result"]["error"].is_string()) << args;
  }
  lines = journal_lines();
  // One line from the first search and three from the loop; the two 404 answers above added none.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(Json::parse(lines[3])["decision"], "deny");
  EXPECT_EQ(Json::parse(lines[3])["result_status"], "error");

  // A body that does not read is refused before anything runs.
  HttpResult malformed = invoke("memory", "memory_search", R"({"args":)");
  EXPECT_EQ(malformed.status, 400);
  // rfind with position 0 is a prefix test, so the parser's own wording after it stays free.
  EXPECT_EQ(malformed.body.rfind("Failed to parse the request body as JSON", 0), 0u);
  HttpResult bad_session = invoke("memory", "memory_search", R"({"session_id":5})");
  // Valid JSON with a wrong type gives 422, broken JSON 400. The count below stays at 4, so
  // neither is journaled.
  EXPECT_EQ(bad_session.status, 422);
  EXPECT_EQ(journal_lines().size(), 4u);
}

TEST_F(ToolsTest, MemoryHitsCountTheirAccess) {
  ASSERT_TRUE(daemon_.wait_ready()) << daemon_.stderr_text();
  ASSERT_EQ(
      call("POST", "/api/memory", R"({"namespace":"notes","content":"BTC funding rates"})").status,
      200);
  auto search = [&] {
    HttpResult r = invoke("memory", "memory_search", R"({"args":{"query":"funding rates"}})");
    // EXPECT_EQ, because the lambda returns a value and ASSERT_EQ would not compile in it.
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body)["result"]["hits"];
  };
  Json first = search();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["entry"]["content"], "BTC funding rates");
  EXPECT_TRUE(first[0]["score"].is_number());
  Json second = search();
  ASSERT_EQ(second.size(), 1u);
  // Compared with the first search rather than with a fixed number, so only the step of one
  // between two searches matters.
  EXPECT_EQ(second[0]["entry"]["access_count"].get<int>(),
            first[0]["entry"]["access_count"].get<int>() + 1);
}

TEST_F(ToolsTest, TheKillSwitchAndHardDenyPrefixesStopInvocations) {
  ASSERT_TRUE(daemon_.wait_ready()) << daemon_.stderr_text();
  ASSERT_EQ(call("POST", "/api/kill_switch", R"({"reason":"r"})").status, 200);
  HttpResult stopped = invoke("memory", "memory_search", R"({"args":{"query":"x"}})");
  EXPECT_EQ(stopped.status, 502);
  EXPECT_EQ(stopped.body,
            R"({"ok":false,"result":{"connector_id":"memory","error":"kill_switch_engaged",)"
            R"("ok":false,"reason":"r","tool_name":"memory_search"}})");
  // The refused call is journaled too; at() throws if the line is missing.
  Json line = Json::parse(journal_lines().at(0));
  EXPECT_EQ(line["decision"], "deny_kill_switch");
  EXPECT_EQ(line["deny_reason"], "kill_switch_engaged");
  EXPECT_EQ(line["result_status"], "error");

  start(R"({"agent":{"hard_deny_prefixes":["memory_"]}})");
  // Lifted before the next call, so that only the prefix "memory_", which memory_search starts
  // with, can refuse it.
  ASSERT_EQ(call("DELETE", "/api/kill_switch").status, 200);
  HttpResult denied = invoke("memory", "memory_search", R"({"args":{"query":"x"}})");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body,
            R"({"ok":false,"result":{"connector_id":"memory","error":"policy_denied","ok":false,)"
            R"("tool_name":"memory_search"}})");
  // Index 1: the restart kept the journal, and this refusal was appended after the kill switch
  // line.
  line = Json::parse(journal_lines().at(1));
  EXPECT_EQ(line["decision"], "deny");
  EXPECT_EQ(line["deny_reason"], "policy_denied");
  EXPECT_EQ(line["result_status"], "denied");
}

TEST_F(ToolsTest, PermissionRulesLiveInSettingsJson) {
  // The model profile and max_tool_calls have nothing to do with rules; they are here to show that
  // rule changes leave them in the file.
  start(R"({"llm":{"regular":{"model":"m","api_key":"k"}},"agent":{"max_tool_calls":7}})");
  EXPECT_EQ(call("GET", "/api/rules").body,
            R"({"ok":true,"persistent_rules":[],"session_allow_all":[],"session_rules":[]})");
  // The unknown key x is not echoed, and a missing args_pattern comes back as null.
  HttpResult added = call("POST", "/api/rules", R"({"tool_name":"memory_search","x":1})");
  EXPECT_EQ(added.status, 201);
  EXPECT_EQ(added.body, R"({"ok":true,"rule":{"args_pattern":null,"tool_name":"memory_search"}})");
  HttpResult again = call("POST", "/api/rules", R"({"tool_name":"memory_search"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"error":"rule already exists","ok":false})");
  // A different pattern makes a different rule for the same tool, so neither is a duplicate. The
  // patterns are pasted in as raw JSON, an object and an array.
  for (const char* pattern : {R"({"symbol":"A"})", "[1]"}) {
    HttpResult other =
        call("POST", "/api/rules",
             std::string(R"({"tool_name":"memory_search","args_pattern":)") + pattern + "}");
    EXPECT_EQ(other.status, 201) << pattern;
  }
  for (const char* name : {"place_order", "sell_stock"}) {
    HttpResult trade = call("POST", "/api/rules", std::string(R"({"tool_name":")") + name + "\"}");
    EXPECT_EQ(trade.status, 400) << name;
    EXPECT_EQ(trade.body, R"({"error":"trading tools cannot be pre-authorized","ok":false})");
  }
  HttpResult listed = call("GET", "/api/rules");
  // The plain rule plus the two with patterns; the duplicate and the two trading tools added
  // nothing.
  EXPECT_EQ(Json::parse(listed.body)["persistent_rules"].size(), 3u) << listed.body;
  Json file = Json::parse(read_file(daemon_.data_dir() / "settings.json"));
  EXPECT_EQ(file["llm"], Json::parse(R"({"regular":{"model":"m","api_key":"k"}})"));
  EXPECT_EQ(file["agent"]["max_tool_calls"], 7);

  HttpResult removed = call("DELETE", "/api/rules/memory_search");
  // Removal goes by tool name alone and takes all three rules, whatever their pattern.
  EXPECT_EQ(removed.body, R"({"ok":true,"removed":3})");
  HttpResult none = call("DELETE", "/api/rules/memory_search");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"error":"no matching rule found","ok":false})");
  file = Json::parse(read_file(daemon_.data_dir() / "settings.json"));
  // The key stays with an empty array after the last rule is gone.
  EXPECT_EQ(file["agent"]["permission_allow_rules"], Json::array());
  EXPECT_EQ(file["llm"]["regular"]["api_key"], "k");

  // A file that does not parse keeps its model profiles: nothing is written.
  write_file(daemon_.data_dir() / "settings.json", R"({"llm":{"regular":{"api_key":"k"}})");
  HttpResult broken = call("POST", "/api/rules", R"({"tool_name":"memory_search"})");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body.rfind(R"({"error":"persist failed: parse )", 0), 0u) << broken.body;
  // Compared as text, since this content lacks its last brace and cannot be parsed.
  EXPECT_EQ(read_file(daemon_.data_dir() / "settings.json"),
            R"({"llm":{"regular":{"api_key":"k"}})");
  HttpResult malformed = call("POST", "/api/rules", R"({"args_pattern":1})");
  // settings.json is still broken here, yet the answer is 422 and not 500: a body without
  // tool_name is refused before the file matters.
  EXPECT_EQ(malformed.status, 422);
}

}  // namespace
}  // namespace korvend::testing
