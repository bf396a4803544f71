// Routes whose store or state file cannot be read or written answer 500 with
// the reason, and never a success: the SQLite store that cannot be opened
// (a directory in its place), a plugin's state file that does not parse,
// and settings.json that cannot be replaced (the disk is full; in-process,
// through the daemon's router, as the write fault lives in this process).
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base/src/async/runtime.hpp"
#include "daemon/src/routes/api_testing.hpp"
#include "daemon/src/state_testing.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/write_fault.hpp"

namespace korvend::testing {
namespace {

using Json = nlohmann::json;

TEST(UnreadableStateTest, RoutesOfAStoreThatCannotBeOpenedAnswer500) {
  DaemonProcess d;
  d.stop();
  const std::filesystem::path db = d.data_dir() / "korvend.sqlite";
  std::filesystem::create_directories(db);
  d.start();
  ASSERT_TRUE(d.wait_ready()) << d.stderr_text();
  struct Route {
    const char* method;
    const char* path;
    const char* body;
  };
  const Route routes[] = {
      {"GET", "/api/sessions", ""},
      {"GET", "/api/sessions/incomplete", ""},
      {"GET", "/api/sessions/s1/events", ""},
      {"GET", "/api/sessions/s1/goals", ""},
      {"GET", "/api/sessions/s1/user_messages", ""},
      {"GET", "/api/sessions/s1/debug_context", ""},
      {"DELETE", "/api/sessions/s1", ""},
      {"DELETE", "/api/sessions", ""},
      {"GET", "/api/pending", ""},
      {"POST", "/api/pending/p1/approve", "{}"},
      {"POST", "/api/pending/p1/reject", ""},
      {"GET", "/api/audit/chain/verify", ""},
      {"POST", "/api/briefs", R"({"id":"b1"})"},
      {"POST", "/api/briefs/b1/resolve", R"({"status":"open"})"},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(std::string(route.method) + " " + route.path);
    HttpResult r = d.api_call(route.method, route.path, route.body);
    EXPECT_EQ(r.status, 500) << r.body;
    Json body = Json::parse(r.body, nullptr, false);
    EXPECT_EQ(body.value("error", ""), "打开 SQLite 存储 " + db.string()) << r.body;
  }
}

TEST(UnreadableStateTest, APluginStateFileThatDoesNotParseIsLeftAsItIs) {
  DaemonProcess d;
  ASSERT_TRUE(d.wait_ready()) << d.stderr_text();
  const std::filesystem::path state = d.data_dir() / "plugins" / "p1" / "plugin.installed.json";
  std::filesystem::create_directories(state.parent_path());
  write_file(state, R"({"manifest":)");
  for (const char* verb : {"enable", "disable"}) {
    HttpResult r = d.api_call("POST", std::string("/api/plugins/p1/") + verb);
    EXPECT_EQ(r.status, 500) << verb << ": " << r.body;
    Json body = Json::parse(r.body, nullptr, false);
    EXPECT_EQ(body["ok"], false) << r.body;
    EXPECT_TRUE(body["error"].get<std::string>().starts_with("json error: ")) << r.body;
    EXPECT_EQ(read_file(state), R"({"manifest":)") << verb;
  }
}

TEST(UnreadableStateTest, ARuleThatCannotBeWrittenOutIsNotRemoved) {
  Runtime runtime;
  TempDir dir;
  const std::string settings =
      R"({"agent":{"permission_allow_rules":[{"tool_name":"memory_search"}]}})";
  write_file(dir.path() / "settings.json", settings);
  daemon::AppState state = daemon::testing::make_test_state(dir.path());
  daemon::testing::use_test_token(state);
  http::Request request;
  request.method = "DELETE";
  request.target = "/api/rules/memory_search";

  http::Response refused;
  {
    FileWriteFault full({.path_part = "settings.json"});
    refused = daemon::testing::dispatch_checked(runtime, state, request);
  }
  EXPECT_EQ(refused.status, 500);
  Json body = Json::parse(refused.body, nullptr, false);
  EXPECT_EQ(body["ok"], false) << refused.body;
  EXPECT_TRUE(body["error"].get<std::string>().starts_with("persist failed: write "))
      << refused.body;
  EXPECT_NE(body["error"].get<std::string>().find("No space left on device"), std::string::npos)
      << refused.body;
  EXPECT_EQ(read_file(dir.path() / "settings.json"), settings);

  // With room on the disk again the same request removes the rule.
  http::Response removed = daemon::testing::dispatch_checked(runtime, state, request);
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, R"({"ok":true,"removed":1})");
}

}  // namespace
}  // namespace korvend::testing
