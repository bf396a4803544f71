// The manual's promises: the README shows the walk-through script as it is,
// the script works against a daemon on the scripted provider, docs/api.md is
// rendered from docs/openapi.json, the API description names exactly the
// routes the daemon serves, and the checker that holds every end-to-end
// answer to that description catches what it should.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>

#include "daemon/src/routes/router.hpp"
#include "tests/support/api_contract.hpp"
#include "tests/support/confinement.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/mcp_peers.hpp"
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

}  // namespace
}  // namespace korvend::testing
