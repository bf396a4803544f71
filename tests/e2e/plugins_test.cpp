// The plugin routes as a client sees them: install from a folder, the list,
// enable and disable, the bytes of plugin.installed.json and every refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/daemon_process.hpp"

namespace korvend::testing {
namespace {

class PluginRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_.wait_ready()) << daemon_.stderr_text(); }

  HttpResult call(const std::string& method, const std::string& path,
                  const std::string& body = "") {
    std::vector<std::string> headers = {"Authorization: Bearer " + daemon_.token()};
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return http_call(method, daemon_.base_url() + path, headers, body);
  }
  HttpResult install(const std::filesystem::path& path) {
    return call("POST", "/api/plugins/install", nlohmann::json{{"path", path.string()}}.dump());
  }
  std::filesystem::path source(const std::string& manifest) {
    std::filesystem::path dir = daemon_.home() / "my-plugin";
    std::filesystem::create_directories(dir);
    write_file(dir / "plugin.json", manifest);
    return dir;
  }

  DaemonProcess daemon_;
};

TEST_F(PluginRoutesTest, InstallListDisableEnable) {
  HttpResult empty = call("GET", "/api/plugins");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"plugins":[]})");

  HttpResult installed = install(
      source(R"({"id":"quotes","name":"Quotes","version":"0.1.0","description":"Market quotes"})"));
  EXPECT_EQ(installed.status, 200);
  EXPECT_EQ(installed.body, R"({"ok":true,"plugin":{"enabled":true,"id":"quotes","name":"Quotes",)"
                            R"("source":"local","version":"0.1.0"}})");
  EXPECT_EQ(read_file(daemon_.data_dir() / "plugins" / "quotes" / "plugin.installed.json"),
            "{\n"
            "  \"manifest\": {\n"
            "    \"id\": \"quotes\",\n"
            "    \"name\": \"Quotes\",\n"
            "    \"version\": \"0.1.0\",\n"
            "    \"description\": \"Market quotes\",\n"
            "    \"skills\": [],\n"
            "    \"mcp_servers\": [],\n"
            "    \"research_experts\": [],\n"
            "    \"capabilities\": [],\n"
            "    \"permissions\": [],\n"
            "    \"card_schemas\": [],\n"
            "    \"default_prompts\": [],\n"
            "    \"eval_suites\": []\n"
            "  },\n"
            "  \"enabled\": true\n"
            "}");
  HttpResult listed = call("GET", "/api/plugins");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body,
            R"({"plugins":[{"description":"Market quotes","enabled":true,"id":"quotes",)"
            R"("name":"Quotes","source":"local","version":"0.1.0"}]})");

  HttpResult disabled = call("POST", "/api/plugins/quotes/disable");
  EXPECT_EQ(disabled.status, 200);
  EXPECT_EQ(disabled.body,
            R"({"ok":true,"plugin":{"enabled":false,"id":"quotes","source":"local"}})");
  EXPECT_NE(call("GET", "/api/plugins").body.find(R"("enabled":false)"), std::string::npos);
  HttpResult enabled = call("POST", "/api/plugins/quotes/enable");
  EXPECT_EQ(enabled.status, 200);
  EXPECT_EQ(enabled.body,
            R"({"ok":true,"plugin":{"enabled":true,"id":"quotes","source":"local"}})");

  HttpResult unknown = call("POST", "/api/plugins/nope/enable");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"plugin_not_found","ok":false})");

  // A broken state file fails the whole list.
  write_file(daemon_.data_dir() / "plugins" / "quotes" / "plugin.installed.json", "{\"manifest\":");
  HttpResult broken = call("GET", "/api/plugins");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body,
            R"({"error":"json error: EOF while parsing a value at line 1 column 12","ok":false})");
}

TEST_F(PluginRoutesTest, InstallRefusals) {
  const struct {
    std::string manifest;
    std::string error;
  } cases[] = {
      {R"({"id":"p","name":"P","version":"1"})",
       "failed to parse plugin manifest: missing field `description` at line 1 column 35"},
      {R"({"id":"   ","name":"P","version":"1","description":""})",
       "plugin manifest field `id` must not be empty"},
      {R"({"id":"p","name":"P","version":"1","description":"",)"
       R"("capabilities":[{"id":"c","tool_name":"place_order","kind":"read"}]})",
       "plugin manifest capability `place_order` looks trading but kind is `read`"},
      {R"({"id":"a/b","name":"P","version":"1","description":""})",
       "plugin id `a/b` is not a single folder name"},
  };
  for (const auto& c : cases) {
    HttpResult refused = install(source(c.manifest));
    EXPECT_EQ(refused.status, 400) << c.manifest;
    EXPECT_EQ(refused.body, nlohmann::json({{"ok", false}, {"error", c.error}}).dump())
        << c.manifest;
  }
  EXPECT_EQ(call("GET", "/api/plugins").body, R"({"plugins":[]})");

  // A bad asset path is found after the state was written: the plugin stays
  // installed and enabled.
  HttpResult escaped = install(source(R"({"id":"p","name":"P","version":"1","description":"",)"
                                      R"("eval_suites":[{"id":"e","path":"../x"}]})"));
  EXPECT_EQ(escaped.status, 400);
  EXPECT_EQ(escaped.body, R"({"error":"invalid asset path: ../x","ok":false})");
  EXPECT_NE(call("GET", "/api/plugins").body.find(R"("enabled":true,"id":"p")"), std::string::npos);

  HttpResult no_path = call("POST", "/api/plugins/install", R"({"folder":"x"})");
  EXPECT_EQ(no_path.status, 422);
  EXPECT_NE(no_path.body.find("missing field `path`"), std::string::npos) << no_path.body;
}

}  // namespace
}  // namespace korvend::testing
