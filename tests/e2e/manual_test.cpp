// The manual's promises: the README shows the walk-through script as it is,
// the script works against a daemon on the scripted provider, docs/api.md is
// rendered from docs/openapi.json, the API description names exactly the
// routes the daemon serves, the checker that holds every end-to-end answer
// to that description catches what it should, and the manual's sentences on
// runs, tool-call records and memory hold against a running daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/src/audit/chain.hpp"
#include "daemon/src/routes/router.hpp"
#include "tests/support/api_contract.hpp"
#include "tests/support/confinement.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/mcp_peers.hpp"
#include "tests/support/provider_daemon_test.hpp"
#include "tests/support/session_client.hpp"
#include "tests/support/sse_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_child.hpp"
#include "tests/support/test_paths.hpp"

namespace korvend::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string source_file(const std::string& relative) { return read_file(source_dir() / relative); }

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  if (at < text.size()) lines.push_back(text.substr(at));
  return lines;
}

TEST(ManualTest, ReadmeHoldsTheWalkthroughScriptVerbatim) {
  std::string script = source_file("docs/walkthrough.sh");
  ASSERT_FALSE(script.empty());
  EXPECT_NE(source_file("README.md").find("```sh\n" + script + "```\n"), std::string::npos)
      << "README.md must show docs/walkthrough.sh whole, in a ```sh block";
}

TEST(ManualTest, ApiReferenceIsRenderedFromTheDescription) {
  std::string command =
      "python3 '" + (source_dir() / "scripts" / "render-api-docs").string() + "' --check";
  EXPECT_EQ(std::system(command.c_str()), 0)
      << "docs/api.md differs from what scripts/render-api-docs makes of docs/openapi.json";
}

TEST(ManualTest, TheDescriptionNamesExactlyTheRoutesServed) {
  std::set<std::pair<std::string, std::string>> served;
  for (auto& [method, path] : daemon::route_table()) served.emplace(method, path);
  served.emplace("GET", "/api/version");  // outside the token check
  Json doc = Json::parse(source_file("docs/openapi.json"));
  std::set<std::pair<std::string, std::string>> documented;
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [method, op] : item.items()) {
      std::string upper = method;
      std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
      documented.emplace(upper, path);
    }
  }
  for (const auto& route : served) {
    EXPECT_TRUE(documented.contains(route))
        << "undocumented: " << route.first << " " << route.second;
  }
  for (const auto& route : documented) {
    EXPECT_TRUE(served.contains(route)) << "not served: " << route.first << " " << route.second;
  }
}

// README, how to run the built daemon: the daemon of a build with shared
// libraries needs the four the page names, from the build tree.
TEST(ManualTest, TheReadmeNamesTheLibrariesTheDaemonLoads) {
  TestChild ldd({.argv = {"ldd", daemon_binary()}, .env = {}, .cwd = {}});
  ASSERT_EQ(ldd.wait_exit(30s), 0) << ldd.stderr_text();
  std::set<std::string> needed;
  const std::regex library(R"(^\s*(libkorvend_[a-z]+\.so) => )");
  for (const std::string& line : split_lines(ldd.stdout_text())) {
    std::smatch m;
    if (std::regex_search(line, m, library)) needed.insert(m[1]);
  }
  if (needed.empty()) GTEST_SKIP() << "a daemon linked with static libraries";
  const std::string readme = source_file("README.md");
  EXPECT_EQ(needed.size(), 4u);
  for (const std::string& name : needed) {
    EXPECT_NE(readme.find("`" + name + "`"), std::string::npos) << name;
  }
  EXPECT_NE(readme.find("stops at once with `error while loading shared libraries`"),
            std::string::npos);
}

// The checker itself, on answers made up to fit or break the description.
TEST(ApiContractTest, FlagsAnswersTheDescriptionDoesNotAllow) {
  const std::map<std::string, std::string> json_type = {{"content-type", "application/json"}};
  const std::map<std::string, std::string> text_type = {{"content-type", "text/plain"}};
  const std::string base = "http://127.0.0.1:1";
  const std::string health =
      R"({"connectors":{},"ok":true,"planner":{"mode":"llm"},"service":"korvend-daemon"})";
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    long status;
    std::map<std::string, std::string> headers;
    std::string body;
    bool conforms;
  };
  const Case cases[] = {
      {"documented answer", "GET", "/health", 200, json_type, health, true},
      {"HEAD without body", "HEAD", "/health", 200, json_type, "", true},
      {"missing field", "GET", "/health", 200, json_type, R"({"ok":true})", false},
      {"wrong value", "GET", "/health", 200, json_type,
       R"({"connectors":{},"ok":true,"planner":{"mode":"x"},"service":"korvend-daemon"})", false},
      {"undocumented status", "GET", "/health", 500, json_type, health, false},
      {"undocumented content type", "GET", "/health", 200, text_type, health, false},
      {"not JSON", "GET", "/health", 200, json_type, "ok", false},
      {"capture and query", "GET", "/api/sessions/abc/goals?x=1", 200, json_type,
       R"({"items":[],"ok":true})", true},
      {"fixed segment wins", "GET", "/api/sessions/incomplete", 200, json_type,
       R"({"items":[],"ok":true})", true},
      {"plain-text refusal of a body", "POST", "/api/kill_switch", 415, text_type, "Expected",
       true},
      {"JSON where text is documented", "POST", "/api/kill_switch", 415, json_type, "{}", false},
      {"unknown path", "GET", "/api/nothing", 404, {}, "", true},
      {"unknown path with a body", "GET", "/api/nothing", 404, json_type, "{}", false},
      {"unknown path answered 200", "GET", "/api/nothing", 200, json_type, "{}", false},
      {"unknown method", "PUT", "/health", 405, {}, "", true},
      {"unknown path without token", "GET", "/api/nothing", 401, json_type,
       R"({"error":"unauthorized","ok":false})", true},
      {"no answer at all", "GET", "/health", 0, {}, "", true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> problems =
        api_answer_problems(c.method, base + c.path, c.status, c.headers, c.body);
    EXPECT_EQ(problems.empty(), c.conforms) << c.name << ": " << ::testing::PrintToString(problems);
  }
}

// The provider's side of the walk-through: the planner asks for the
// watchlist call first, naming the symbol by `argument` (the tool's schema
// takes `keyword` or `code`), then answers in text once it sees the call's
// result; other requests (goal decomposition) get a plain answer.
FakeProvider::Responder walkthrough_provider(std::string argument) {
  return [argument](const ReceivedRequest& request) -> std::optional<FakeAnswer> {
    Json body = request.json();
    if (!body.contains("tools")) return openai_text_answer("[]", 5, 1);
    const Json& messages = body["messages"];
    if (!messages.empty() && messages.back().value("role", "") == "tool") {
      return openai_text_stream({"AAPL is on your ", "watchlist now."}, 20, 8);
    }
    return openai_tool_calls_stream({{"call_watch", "watchlist_add", {{argument, "AAPL"}}}});
  };
}

struct ScriptRun {
  std::optional<int> exit;
  std::string out;
  std::string err;
};

ScriptRun run_walkthrough(const DaemonProcess& daemon, const FakeProvider& provider) {
  TestChild script({.argv = {"bash", (source_dir() / "docs" / "walkthrough.sh").string()},
                    .env = {{"KORVEND_URL", daemon.base_url()},
                            {"KORVEND_DATA_DIR", daemon.data_dir().string()},
                            {"MODEL_PROVIDER", "openai"},
                            {"MODEL_API_STYLE", "openai"},
                            {"MODEL_BASE_URL", provider.base_url() + "/v1"},
                            {"MODEL_NAME", "m"},
                            {"MODEL_API_KEY", "walk-key"}},
                    .cwd = {}});
  ScriptRun run;
  run.exit = script.wait_exit(60s);
  run.out = script.stdout_text();
  run.err = script.stderr_text();
  return run;
}

TEST(WalkthroughTest, RunsAsTheReadmeSaysAgainstTheFakeProvider) {
  FakeProvider provider;
  provider.set_responder(kOpenAiChatPath, walkthrough_provider("keyword"));
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.wait_ready()) << daemon.stderr_text();

  // First run: the profile is written, and the daemon needs a restart.
  ScriptRun first = run_walkthrough(daemon, provider);
  ASSERT_EQ(first.exit, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("restart the daemon"), std::string::npos) << first.out;
  Json settings = Json::parse(read_file(daemon.data_dir() / "settings.json"));
  EXPECT_EQ(settings["llm"]["regular"]["base_url"], provider.base_url() + "/v1");
  EXPECT_TRUE(provider.requests().empty());

  daemon.stop();
  daemon.start();
  ASSERT_TRUE(daemon.wait_ready()) << daemon.stderr_text();
  // The second run's call names the symbol by `keyword`, a third run's by
  // `code`: the client's side of the script reports either.
  for (const char* argument : {"keyword", "code"}) {
    SCOPED_TRACE(argument);
    provider.set_responder(kOpenAiChatPath, walkthrough_provider(argument));
    ScriptRun second = run_walkthrough(daemon, provider);
    ASSERT_EQ(second.exit, 0) << second.out << second.err;
    const std::string& out = second.out;
    for (const char* seen :
         {R"({"host_id":"walk-desk","ok":true})", R"("ok":true,"run_id")", "approving ",
          R"({"ok":true,"resumed":true})", "client host got {", R"({"delivered":true,"ok":true,)",
          "answer: AAPL is on your watchlist now."}) {
      EXPECT_NE(out.find(seen), std::string::npos) << seen << " is not in:\n" << out << second.err;
    }
    // The events the script printed while following the stream, in order:
    // the held call and the first run's end, then the call's result and the
    // resumed run's end.
    std::vector<std::string> steps;
    for (const std::string& line : split_lines(out)) {
      if (!line.starts_with("  {")) continue;
      Json event = Json::parse(line.substr(2));
      std::string type = event["type"];
      if (type == "tool_pending") {
        steps.push_back("pending " + event["tool_name"].get<std::string>());
      }
      if (type == "tool_result") steps.push_back("result " + event["result"].dump());
      if (type == "done") steps.push_back("done " + event["status"].get<std::string>());
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"pending watchlist_add", "done pending",
                                               R"(result {"added":"AAPL"})", "done completed"}))
        << out;
    EXPECT_EQ(second.err, "");
  }
  std::vector<ReceivedRequest> planned = provider.requests_to(kOpenAiChatPath);
  ASSERT_FALSE(planned.empty());
  EXPECT_EQ(planned.back().header("authorization"), "Bearer walk-key");
}

// The JSON block of docs/plugins.md that follows the first line holding
// `marker`.
Json json_block_after(const std::string& doc, const std::string& marker) {
  size_t at = doc.find(marker);
  if (at == std::string::npos) return nullptr;
  size_t open = doc.find("```json\n", at);
  size_t close = doc.find("```", open + 8);
  if (open == std::string::npos || close == std::string::npos) return nullptr;
  return Json::parse(doc.substr(open + 8, close - open - 8), nullptr, false);
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The complete example of docs/plugins.md, laid out as it says under a
// home folder of the test's own (its npm packages copied from the test
// peers), installs, and its tools are listed and called with the risks the
// page gives them; the HTTP server it names is not started, and the page's
// word on that holds too.
TEST(PluginsDocTest, TheCompleteExampleInstallsAndWorksAsDescribed) {
  std::optional<std::filesystem::path> peers = mcp_peers_dir();
  if (!peers) GTEST_SKIP() << kMcpPeersMissing;
  if (confinement_unavailable("bubblewrap", false) && confinement_unavailable("landlock", false)) {
    GTEST_SKIP() << "neither bubblewrap nor Landlock can confine a server here";
  }
  const std::string doc = source_file("docs/plugins.md");
  Json suite = json_block_after(doc, "## Eval suites");
  Json manifest = json_block_after(doc, "/plugin.json` (with `/home/me`");
  ASSERT_TRUE(suite.is_object() && manifest.is_object());

  TempDir home;
  std::string text = manifest.dump();
  replace_all(text, "/home/me", home.path().string());
  // The HTTP server is one the user starts; here it is not running, as the
  // page says may happen.
  const std::string http_url = "http://127.0.0.1:" + std::to_string(free_port()) + "/mcp";
  replace_all(text, "http://127.0.0.1:3001/mcp", http_url);
  const std::filesystem::path plugin_dir = home / "korvend-plugins" / "reference";
  std::filesystem::create_directories(plugin_dir / "skills");
  std::filesystem::create_directories(plugin_dir / "suites");
  std::filesystem::create_directories(home / "notes");
  std::filesystem::copy(
      *peers, plugin_dir / "node_modules",
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  write_file(plugin_dir / "plugin.json", text);
  write_file(plugin_dir / "skills" / "notes.md", "Notes live in the notes folder.\n");
  write_file(plugin_dir / "suites" / "smoke.suite.json", suite.dump());
  write_file(home / "notes" / "today.md", "buy the dip, carefully");

  DaemonProcess daemon;
  ASSERT_TRUE(daemon.wait_ready()) << daemon.stderr_text();
  HttpResult installed = daemon.api_call("POST", "/api/plugins/install",
                                         Json{{"path", plugin_dir.string()}}.dump(), 30s);
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(Json::parse(installed.body)["plugin"]["id"], "reference");
  EXPECT_TRUE(
      std::filesystem::exists(daemon.data_dir() / "plugins" / "reference" / "skills" / "notes.md"));

  Json connectors = Json::parse(daemon.api_call("GET", "/api/connectors", {}, 60s).body);
  std::vector<std::string> ids;  // "id status"
  for (const Json& c : connectors["connectors"]) {
    if (!c["id"].get<std::string>().starts_with("mcp_")) continue;  // the built-in ones
    ids.push_back(c["id"].get<std::string>() + " " + c["status"].get<std::string>());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"mcp_reference_files ok", "mcp_reference_everything ok",
                                           "mcp_reference_everything_http degraded"}))
      << connectors;

  // The request the page shows, on the sandboxed server.
  HttpResult read = daemon.api_call(
      "POST", "/api/connectors/mcp_reference_files/tools/read_text_file/invoke",
      Json{{"args", {{"path", (home / "notes" / "today.md").string()}}}}.dump(), 60s);
  EXPECT_EQ(read.status, 200) << read.body;
  EXPECT_NE(read.body.find("buy the dip, carefully"), std::string::npos) << read.body;

  Json listed = Json::parse(
      daemon.api_call("GET", "/api/connectors/mcp_reference_files/capabilities", {}, 60s).body);
  std::map<std::string, std::string> risks;  // tool: "risk/policy"
  for (const Json& c : listed["capabilities"]) {
    risks[c["tool_name"]] =
        c["risk"].get<std::string>() + "/" + c["execution_policy"].get<std::string>();
  }
  EXPECT_EQ(risks["read_text_file"], "read/auto");
  EXPECT_EQ(risks["list_directory"], "read/auto");
  EXPECT_EQ(risks["write_file"], "write/confirm");
  EXPECT_EQ(risks["create_directory"], "trading_denied/confirm");

  // Without the HTTP server, the stdio server's echo is the one on offer,
  // and the catalog says what is missing.
  Json catalog = Json::parse(daemon.api_call("GET", "/api/manifest", {}, 60s).body);
  std::vector<std::string> echoes;
  for (const Json& c : catalog["capabilities"]) {
    if (c["tool_name"] == "echo") echoes.push_back(c["connector_id"]);
  }
  EXPECT_EQ(echoes, std::vector<std::string>{"mcp_reference_everything"});
  EXPECT_TRUE(catalog["connector_error"].is_string()) << catalog["connector_error"];
}

// The manual's sentences about runs, tool calls and memory, checked against
// a daemon on the scripted provider: each test names the page and the
// passage it holds.
class ManualRunsTest : public ProviderDaemonTest {
 protected:
  void start(Json agent = Json::object()) {
    daemon_ = start_daemon_on_fake_provider(fake_.base_url(), std::move(agent));
    client_ = std::make_unique<SessionClient>(*daemon_);
  }

  // The session's `done` events so far.
  size_t dones(const std::string& session) {
    size_t done = 0;
    const Json events = client().get_json("/api/sessions/" + session + "/events")["events"];
    for (const Json& e : events) {
      done += e.value("type", "") == "done";
    }
    return done;
  }

  // Waits until the session has `count` `done` events.
  void wait_for_dones(const std::string& session, size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (dones(session) < count) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << session << " has no " << count << " done events";
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // Waits until `sql` (one value) reads `expected`; false at the deadline.
  bool wait_for_scalar(const std::string& sql, const std::string& expected) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (client().scalar(sql) != expected) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // The session's "completed" plan transitions, as "status detail".
  std::vector<std::string> completed_transitions(const std::string& session) {
    std::vector<std::string> out;
    for (const std::string& line : client().transitions(session)) {
      Json t = Json::parse(line);
      if (t["phase"] == "completed") {
        out.push_back(t["status"].get<std::string>() + " " + t["detail"].get<std::string>());
      }
    }
    return out;
  }

  // The last of them; none when there is none.
  std::string last_completed(const std::string& session) {
    std::vector<std::string> all = completed_transitions(session);
    return all.empty() ? "none" : all.back();
  }

  // The stored events of the session, deltas left out, as "type text".
  std::vector<std::string> stored_events(const std::string& session) {
    std::vector<std::string> out;
    const Json events = client().get_json("/api/sessions/" + session + "/events")["events"];
    for (const Json& e : events) {
      const std::string type = e.value("type", "");
      if (type.ends_with("_delta")) continue;
      out.push_back(type + " " + e.value("content", e.value("status", "")));
    }
    return out;
  }
  // The last of them; none when there is none.
  std::string last_event(const std::string& session) {
    std::vector<std::string> all = stored_events(session);
    return all.empty() ? "none" : all.back();
  }
};

// The rows of the markdown table that follows the first line holding
// `marker`: each row's cells, the header and rule rows left out.
std::vector<std::vector<std::string>> table_after(const std::string& doc,
                                                  const std::string& marker) {
  std::vector<std::vector<std::string>> rows;
  size_t at = doc.find(marker);
  if (at == std::string::npos) return rows;
  bool in_table = false;
  for (const std::string& raw : split_lines(doc.substr(at))) {
    std::string line = raw;
    line.erase(0, line.find_first_not_of(' '));
    if (!line.starts_with("|")) {
      if (in_table) break;
      continue;
    }
    in_table = true;
    std::vector<std::string> cells;
    for (size_t from = 1, bar; (bar = line.find('|', from)) != std::string::npos; from = bar + 1) {
      std::string cell = line.substr(from, bar - from);
      cell.erase(0, cell.find_first_not_of(' '));
      cell.erase(cell.find_last_not_of(' ') + 1);
      cells.push_back(cell);
    }
    rows.push_back(std::move(cells));
  }
  if (rows.size() >= 2) rows.erase(rows.begin(), rows.begin() + 2);  // header and rule
  return rows;
}

// Text between backticks, its placeholders (`<...>`) matching any text.
bool matches_cell(const std::string& cell, const std::string& value) {
  std::string pattern = cell;
  if (pattern.size() >= 2 && pattern.front() == '`' && pattern.back() == '`') {
    pattern = pattern.substr(1, pattern.size() - 2);
  }
  std::string regex;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '<') {
      size_t close = pattern.find('>', i);
      if (close != std::string::npos) {
        regex += ".+";
        i = close;
        continue;
      }
    }
    if (std::string("\\^$.|?*+()[]{}").find(pattern[i]) != std::string::npos) regex += '\\';
    regex += pattern[i];
  }
  return std::regex_match(value, std::regex(regex));
}

// README, "Its plan transitions ...": the table of the last transition of
// each way a run's turn ends, and the sentence after it (a resume, a reject
// write none). Each row of the page is driven here; a row the test does not
// know fails it, as does a way of ending the page leaves out.
TEST_F(ManualRunsTest, TheLastPlanTransitionOfEachEndingIsAsTheReadmeTablesIt) {
  start({{"agentic_max_iterations", 2}});
  ASSERT_EQ(client().register_confirming_search_host().status, 200);
  const std::string held_tool = "memory__memory_search";
  auto hold = std::make_shared<FakeHold>();
  // Each ending, as "status detail" of its last "completed" transition.
  std::map<std::string, std::function<std::string()>> endings = {
      {"the model answers",
       [&] {
         fake_.enqueue(kOpenAiChatPath, answer_step("done"));
         client().run_message("answers", "hello");
         return last_completed("answers");
       }},
      {"a call waits for approval",
       [&] {
         fake_.enqueue(kOpenAiChatPath,
                       openai_tool_calls_stream({{"c-held", held_tool, {{"query", "x"}}}}));
         client().run_message("waits", "search");
         EXPECT_EQ(last_event("waits"), "done pending");
         return last_completed("waits");
       }},
      {"the iteration limit, the tool-call budget",
       [&] {
         for (const char* id : {"c1", "c2"}) {
           fake_.enqueue(kOpenAiChatPath,
                         openai_tool_calls_stream({{id, "memory_search", {{"query", "x"}}}}));
         }
         client().run_message("limit", "search twice");
         EXPECT_EQ(last_event("limit"), "done error");
         return last_completed("limit");
       }},
      {"a model failure, a record it cannot store",
       [&] {
         fake_.enqueue(kOpenAiChatPath,
                       FakeAnswer::json(400, {{"error", {{"message", "bad request"}}}}));
         client().run_message("fails", "hello");
         EXPECT_EQ(last_event("fails"), "done error");
         return last_completed("fails");
       }},
      {"an abort, a delete, the kill switch",
       [&] {
         fake_.enqueue(kOpenAiChatPath, answer_step("late").held(hold));
         EXPECT_EQ(client().post_message("aborted", "hello").status, 202);
         // Once the run is out at the model, the abort ends it.
         auto deadline = std::chrono::steady_clock::now() + 20s;
         while (fake_.queued(kOpenAiChatPath) != 0 && std::chrono::steady_clock::now() < deadline) {
           std::this_thread::sleep_for(5ms);
         }
         EXPECT_EQ(client().call("POST", "/api/sessions/aborted/abort").status, 200);
         client().events_after_runs("aborted", 1);
         return last_completed("aborted");
       }},
      {"a run started while the kill switch is armed",
       [&] {
         EXPECT_EQ(client().call("POST", "/api/kill_switch", R"({"reason":"stop"})").status, 200);
         client().run_message("armed", "hello");
         EXPECT_EQ(client().call("DELETE", "/api/kill_switch").status, 200);
         EXPECT_EQ(last_event("armed"), "done aborted");
         return last_completed("armed");
       }},
  };
  const auto rows =
      table_after(source_file("README.md"), "| the run's turn ends | last transition's");
  ASSERT_EQ(rows.size(), endings.size());
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u);
    SCOPED_TRACE(row[0]);
    auto ending = endings.find(row[0]);
    ASSERT_NE(ending, endings.end()) << "a row the test does not drive";
    const std::string last = ending->second();
    const size_t space = last.find(' ');
    EXPECT_TRUE(matches_cell(row[1], last.substr(0, space))) << last;
    EXPECT_TRUE(matches_cell(row[2], last.substr(space + 1))) << last;
  }
  hold->release();

  // A decision on a held call writes no transition: the session keeps the
  // held run's `ok`.
  for (const char* decision : {"approve", "reject"}) {
    SCOPED_TRACE(decision);
    const std::string s = std::string("decided-") + decision;
    const std::string id = std::string("c-") + decision;
    fake_.enqueue(kOpenAiChatPath, openai_tool_calls_stream({{id, held_tool, {{"query", "x"}}}}));
    client().run_message(s, "search");
    const std::vector<std::string> before = completed_transitions(s);
    ASSERT_EQ(before.size(), 1u);
    fake_.enqueue(kOpenAiChatPath, answer_step("found nothing"));
    const std::string action =
        client().scalar("SELECT id FROM pending_actions WHERE tool_call_id = '" + id + "'");
    HttpResult decided = client().call("POST", "/api/pending/" + action + "/" + decision, "{}");
    EXPECT_EQ(decided.status, 200) << decided.body;
    wait_for_dones(s, 2);
    client().wait_until_idle(s);
    EXPECT_EQ(completed_transitions(s), before);
    EXPECT_EQ(client().transitions(s).back().find(R"("phase":"completed")") != std::string::npos,
              true);
  }
}

// docs/design.md, the life of a message, step 5: a tool step's commit does
// not wait for the model's next answer; it is made while that request is
// out, and the run acts on the answer only once the commit is there. Here
// the answer is held until the step's conversation is stored: a run that
// stored its step only after the answer would never get it. (A step that
// cannot be stored ending the run with its error, whatever the model
// answered, is held by RunRecordsTest.AWriteThatFailsEndsTheRunInItsError.)
TEST_F(ManualRunsTest, AToolStepIsStoredWhileTheNextModelRequestIsOut) {
  start();
  auto hold = std::make_shared<FakeHold>();
  fake_.enqueue(kOpenAiChatPath,
                openai_tool_calls_stream({{"c-step", "memory_search", {{"query", "x"}}}}));
  fake_.enqueue(
      kOpenAiChatPath,
      openai_tool_calls_stream({{"c-next", "memory_search", {{"query", "y"}}}}).held(hold));
  fake_.enqueue(kOpenAiChatPath, answer_step("done"));
  ASSERT_EQ(client().post_message("step", "search twice").status, 202);
  ASSERT_TRUE(fake_.wait_for_requests(2, 20s));
  const std::string stored_answer =
      "SELECT count(*) FROM messages WHERE session_id = 'step' AND role = 'tool' AND "
      "tool_name = 'memory_search'";
  EXPECT_TRUE(wait_for_scalar(stored_answer, "1"))
      << "the step was not stored while its next model request was out";
  // The second call is not made before its answer is released.
  EXPECT_EQ(client().scalar("SELECT count(*) FROM session_events WHERE session_id = 'step' AND "
                            "event_json LIKE '%c-next%'"),
            "0");
  hold->release();
  client().events_after_runs("step", 1);
  EXPECT_EQ(client().scalar(stored_answer), "2");
  EXPECT_EQ(last_event("step"), "done completed");
}

// docs/api.md, `GET /api/audit/tool_calls`: a call the run refuses before it
// reaches a tool is answered in the history and has no record; the record
// of a call that ran carries no `tool_call_id` and is matched to its call by
// the digests `ToolCallRecord` describes.
TEST_F(ManualRunsTest, ARefusedCallHasNoRecordAndARecordMatchesItsCallByItsDigests) {
  start();
  const Json args = {{"query", "caf\u00e9 \"x\""}, {"limit", 3}, {"namespace", "n"}};
  fake_.enqueue(kOpenAiChatPath,
                openai_tool_calls_stream({{"c-none", "no_such_tool", Json::object()},
                                          {"c-ran", "memory_search", args}}));
  fake_.enqueue(kOpenAiChatPath, answer_step("done"));
  client().run_message("audited", "search");

  const std::string api = source_file("docs/api.md");
  const std::string refusal = "planned tool is not available or not allowed: ";
  EXPECT_NE(api.find("`" + refusal + "<name>`"), std::string::npos);
  Json answer = Json::parse(client().scalar(
      "SELECT content_json FROM messages WHERE session_id = 'audited' AND tool_call_id = "
      "'c-none'"));
  if (answer.is_string()) answer = Json::parse(answer.get<std::string>());
  EXPECT_EQ(answer, Json({{"error", refusal + "no_such_tool"}, {"ok", false}}));

  Json records = client().get_json("/api/audit/tool_calls")["records"];
  ASSERT_EQ(records.size(), 1u) << records;
  const Json& record = records[0];
  EXPECT_FALSE(record.contains("tool_call_id"));
  EXPECT_EQ(record["tool_name"], "memory_search");
  Json result;
  Json call_args;
  const Json events = client().get_json("/api/sessions/audited/events")["events"];
  for (const Json& e : events) {
    if (e.value("tool_call_id", "") != "c-ran") continue;
    if (e["type"] == "tool_call") call_args = e["args"];
    if (e["type"] == "tool_result") result = e["result"];
  }
  ASSERT_TRUE(result.is_object()) << "no tool_result for the call";
  // Compact JSON, keys sorted by bytes, non-ASCII text as its UTF-8 bytes.
  auto digest = [](const Json& value) {
    return "sha256:" + daemon::sha256_hex(value.dump(-1, ' ', false));
  };
  EXPECT_EQ(record["args_digest"], digest(call_args));
  EXPECT_EQ(record["args_digest"], digest(args));
  EXPECT_EQ(record["result_digest"], digest(result));
}

// README, the table of endings: an abort sends a follower `error` "session
// aborted" and `done` "aborted"; a delete closes the stream at once with no
// event.
TEST_F(ManualRunsTest, AnAbortEndsTheStreamWithItsEventsAndADeleteClosesItWithNone) {
  start();
  const std::string readme = source_file("README.md");
  EXPECT_NE(readme.find("| an abort, the kill switch | `error` session aborted, `done` aborted |"),
            std::string::npos);
  EXPECT_NE(readme.find("| a delete | none: the session's stream is closed at once, without an "
                        "event, for every follower |"),
            std::string::npos);
  std::vector<std::shared_ptr<FakeHold>> holds;
  for (const std::string act : {"abort", "delete"}) {
    SCOPED_TRACE(act);
    const std::string s = "ended-by-" + act;
    holds.push_back(std::make_shared<FakeHold>());
    fake_.enqueue(kOpenAiChatPath, answer_step("late").held(holds.back()));
    HttpResult posted = client().post_message(s, "hello");
    ASSERT_EQ(posted.status, 202) << posted.body;
    const std::string last_seq = std::to_string(Json::parse(posted.body)["last_seq"].get<int>());
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (fake_.queued(kOpenAiChatPath) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    std::atomic<bool> cancel{false};
    std::atomic<bool> open{false};
    SseCapture capture;
    std::thread follower([&] {
      capture = sse_follow(
          daemon_->base_url() + "/api/sessions/" + s + "/stream?after_seq=" + last_seq,
          {daemon_->auth_header()},
          [&](const std::vector<SseFrame>& frames) {
            open = true;
            // An aborted session's stream may stay open after its `done`.
            return !frames.empty() && frames.back().data &&
                   frames.back().data->find(R"("type":"done")") != std::string::npos;
          },
          cancel, 30s);
    });
    deadline = std::chrono::steady_clock::now() + 20s;
    while (!open && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    HttpResult ended = act == "abort" ? client().call("POST", "/api/sessions/" + s + "/abort")
                                      : client().call("DELETE", "/api/sessions/" + s);
    EXPECT_EQ(ended.status, 200) << ended.body;
    follower.join();
    EXPECT_FALSE(capture.timed_out) << capture.raw;
    // The delete's stream was ended by the daemon, before any `done`.
    if (act == "delete") {
      EXPECT_TRUE(capture.ended && !capture.stopped) << capture.raw;
    }
    std::vector<std::string> seen;
    for (const SseFrame& frame : capture.frames) {
      if (!frame.data) continue;
      Json e = Json::parse(*frame.data);
      const std::string type = e.value("type", "");
      if (type == "error" || type == "done") {
        seen.push_back(type + " " + e.value("content", e.value("status", "")));
      }
    }
    if (act == "abort") {
      EXPECT_EQ(seen, (std::vector<std::string>{"error session aborted", "done aborted"}));
    } else {
      EXPECT_EQ(seen, std::vector<std::string>{});
    }
  }
  for (auto& hold : holds) hold->release();
}

// README, "A finished run's successful results ... leave reflections": a
// result of another tool leaves one only when its compact JSON is at least
// 80 bytes long, so a run of small results leaves none.
TEST_F(ManualRunsTest, OnlyResultsTheReflectionRuleTakesLeaveReflections) {
  start();
  EXPECT_NE(source_file("README.md").find("only when its compact JSON is at least 80 bytes long"),
            std::string::npos);
  auto reflections = [&](const std::string& session) {
    Json hits = Json::parse(
        client()
            .call("POST", "/api/memory/search",
                  Json{{"query", ""}, {"namespace", "reflections"}, {"limit", 100}}.dump())
            .body)["hits"];
    size_t count = 0;
    for (const Json& hit : hits) {
      count += hit["entry"]["metadata"].value("session_id", "") == session;
    }
    return count;
  };
  // No memory matches: the result is {"hits":[],"ok":true}, 22 bytes.
  fake_.enqueue(kOpenAiChatPath,
                openai_tool_calls_stream({{"c-small", "memory_search", {{"query", "zz"}}}}));
  fake_.enqueue(kOpenAiChatPath, answer_step("nothing"));
  client().run_message("small", "search");
  EXPECT_EQ(reflections("small"), 0u);

  // A memory the search finds makes the result far longer than 80 bytes.
  ASSERT_EQ(client()
                .call("POST", "/api/memory",
                      R"({"namespace":"notes","content":"funding rates turned negative"})")
                .status,
            200);
  fake_.enqueue(kOpenAiChatPath,
                openai_tool_calls_stream({{"c-large", "memory_search", {{"query", "funding"}}}}));
  fake_.enqueue(kOpenAiChatPath, answer_step("found it"));
  client().run_message("large", "search");
  EXPECT_EQ(reflections("large"), 1u);
}

// docs/api.md, `POST /api/memory/search`: the plain token score (2 for a
// token of the content, 1 for one of a tag, half again for a semantic memory
// with `prefer_semantic`), whether embeddings are configured or not; age,
// use and vectors play no part.
TEST_F(ManualRunsTest, TheSearchRouteRanksByThePlainTokenScoreWithOrWithoutEmbeddings) {
  for (const bool embeddings : {false, true}) {
    SCOPED_TRACE(embeddings ? "with embeddings" : "without");
    Json agent = Json::object();
    if (embeddings) {
      agent["embedding_model"] = "e";
      agent["embedding_base_url"] = fake_.base_url();
      fake_.set_default(kEmbeddingsPath, embeddings_answer({{1.0, 0.0, 0.0}}));
    }
    start(agent);
    for (const char* body :
         {R"({"namespace":"n","content":"alpha beta","kind":"episodic"})",
          R"({"namespace":"n","content":"gamma","tags":["alpha"],"kind":"episodic"})",
          R"({"namespace":"n","content":"alpha","tags":["alpha"],"kind":"semantic"})"}) {
      HttpResult written = client().call("POST", "/api/memory", body);
      ASSERT_EQ(written.status, 200) << written.body;
    }
    auto scores = [&](const std::string& query) {
      std::vector<std::string> out;
      const Json hits =
          Json::parse(client().call("POST", "/api/memory/search", query).body)["hits"];
      for (const Json& hit : hits) {
        out.push_back(hit["entry"]["content"].get<std::string>() + "=" +
                      std::to_string(hit["score"].get<int>()));
      }
      return out;
    };
    const size_t asked = fake_.requests_to(kEmbeddingsPath).size();
    EXPECT_EQ(scores(R"({"query":"alpha beta"})"),
              (std::vector<std::string>{"alpha beta=4", "alpha=3", "gamma=1"}));
    EXPECT_EQ(scores(R"({"query":"alpha","prefer_semantic":true})"),
              (std::vector<std::string>{"alpha=4", "alpha beta=2", "gamma=1"}));
    EXPECT_EQ(scores(R"({"query":"delta"})"), std::vector<std::string>{});
    EXPECT_EQ(fake_.requests_to(kEmbeddingsPath).size(), asked) << "the route embedded its query";
    daemon_->stop();
  }
}

// docs/api.md, `POST /api/settings/agent`: a body built from an earlier read
// replaces `permission_allow_rules` too, dropping a rule written in between.
TEST_F(ManualRunsTest, AgentSettingsFromAnEarlierReadDropARuleWrittenSince) {
  start();
  const Json earlier = client().get_json("/api/settings/agent")["settings"];
  HttpResult added =
      client().call("POST", "/api/rules", R"({"tool_name":"watchlist_add","args_pattern":null})");
  ASSERT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(client().get_json("/api/rules")["persistent_rules"].size(), 1u);
  HttpResult replaced = client().call("POST", "/api/settings/agent", earlier.dump());
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(client().get_json("/api/rules")["persistent_rules"], Json::array());
  EXPECT_NE(source_file("docs/api.md")
                .find("dropping without a word any rule written in between (by an approval with "
                      "scope `always` or by `POST /api/rules`)"),
            std::string::npos);
}

}  // namespace
}  // namespace korvend::testing
