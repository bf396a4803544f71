// The plugin routes as a client sees them: install from a folder, the list,
// enable and disable, the bytes of plugin.installed.json and every refusal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/daemon_process.hpp"

namespace korvend::testing {
namespace {

// Drives a live daemon over HTTP and checks its answers together with the files it leaves under
// the data directory. gtest builds a new fixture for each test, so each starts its own daemon with
// no plugin installed. source writes a manifest into a folder under the home directory, install
// posts that folder's path, and the tests then look at the list, the state file or the copies.
// Most bodies are compared as exact strings, so key order counts: answers have sorted keys, while
// the state file keeps an order of its own. SetUp has to see the daemon ready before the first
// request.
class PluginRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_.wait_ready()) << daemon_.stderr_text(); }

  // The content type goes out just with a body, so the enable and disable posts carry the bearer
  // token alone.
  HttpResult call(const std::string& method, const std::string& path,
                  const std::string& body = "") {
    std::vector<std::string> headers = {"Authorization: Bearer " + daemon_.token()};
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return http_call(method, daemon_.base_url() + path, headers, body);
  }
  HttpResult install(const std::filesystem::path& path) {
    return call("POST", "/api/plugins/install", nlohmann::json{{"path", path.string()}}.dump());
  }
  // The folder is the same for each call within a test: a second call replaces plugin.json and
  // leaves the other files there, which lets a loop try many manifests against one set of assets.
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
  // The install answer leaves out the description, which the list further down does carry.
  EXPECT_EQ(installed.body, R"({"ok":true,"plugin":{"enabled":true,"id":"quotes","name":"Quotes",)"
                            R"("source":"local","version":"0.1.0"}})");
  // The eight lists that the source manifest does not mention are stored as empty arrays. The text
  // ends at the closing brace, without a newline.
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

  // The answers to disable and enable are shorter than the one to install: id, source and the new
  // state, without name or version.
  HttpResult disabled = call("POST", "/api/plugins/quotes/disable");
  EXPECT_EQ(disabled.status, 200);
  EXPECT_EQ(disabled.body,
            R"({"ok":true,"plugin":{"enabled":false,"id":"quotes","source":"local"}})");
  // A plain substring is enough here because one plugin is installed.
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
  // The state file now holds 12 characters, `{"manifest":`, so the parser runs out of input at
  // column 12.
  HttpResult broken = call("GET", "/api/plugins");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body,
            R"({"error":"json error: EOF while parsing a value at line 1 column 12","ok":false})");
}

// Two statuses are told apart: 400 for a manifest that was found and turned down, 422 for a
// request body that has no `path`.
TEST_F(PluginRoutesTest, InstallRefusals) {
  // In the first case the missing field is noticed at the closing brace, the 35th character. An id
  // of three spaces counts as empty. `a/b` is refused because the id becomes the name of the
  // folder under plugins.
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
    // The JSON library sorts object keys when it dumps, so the order written here does not matter.
    EXPECT_EQ(refused.body, nlohmann::json({{"ok", false}, {"error", c.error}}).dump())
        << c.manifest;
  }
  // Checked once after the loop: none of the four refusals left a plugin in the list.
  EXPECT_EQ(call("GET", "/api/plugins").body, R"({"plugins":[]})");

  HttpResult no_path = call("POST", "/api/plugins/install", R"({"folder":"x"})");
  EXPECT_EQ(no_path.status, 422);
  EXPECT_NE(no_path.body.find("missing field `path`"), std::string::npos) << no_path.body;
}

// Only a folder's plugin.json or a manifest file is read, and only when it
// is a regular file of at most 1 MiB: a device or a FIFO once made the
// request read for ever or wait for ever.
TEST_F(PluginRoutesTest, ManifestsThatAreNotSmallRegularFilesAreRefused) {
  // No process opens these FIFOs for writing, so an ordinary blocking open for reading would wait
  // and the request would hang.
  std::filesystem::path fifo = daemon_.home() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::path fifo_folder = daemon_.home() / "fifo-plugin";
  std::filesystem::create_directories(fifo_folder);
  ASSERT_EQ(::mkfifo((fifo_folder / "plugin.json").c_str(), 0600), 0);
  std::filesystem::path zero_folder = daemon_.home() / "zero-plugin";
  std::filesystem::create_directories(zero_folder);
  // The name is the expected plugin.json, but it leads to a device whose data has no end.
  std::filesystem::create_symlink("/dev/zero", zero_folder / "plugin.json");
  std::string padded = R"({"id":"p","name":"P","version":"1","description":""})";
  // Fills the manifest up to 1048577 bytes, one over the limit. Spaces after the closing brace are
  // still valid JSON, so size is the one reason left to refuse it.
  padded += std::string(1024 * 1024 + 1 - padded.size(), ' ');
  std::filesystem::path big_folder = source(padded);

  // The first two paths name the manifest itself. The other three name a folder, and there the
  // error gives the path of the plugin.json inside it.
  const struct {
    std::filesystem::path path;
    std::string error;
  } cases[] = {
      {"/dev/zero", "plugin manifest `/dev/zero` is not a regular file"},
      {fifo, "plugin manifest `" + fifo.string() + "` is not a regular file"},
      {fifo_folder,
       "plugin manifest `" + (fifo_folder / "plugin.json").string() + "` is not a regular file"},
      {zero_folder,
       "plugin manifest `" + (zero_folder / "plugin.json").string() + "` is not a regular file"},
      {big_folder, "plugin manifest `" + (big_folder / "plugin.json").string() +
                       "` is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    HttpResult refused = install(c.path);
    EXPECT_EQ(refused.status, 400) << c.path;
    EXPECT_EQ(refused.body, nlohmann::json({{"error", c.error}, {"ok", false}}).dump()) << c.path;
  }
  // One byte less is read.
  padded.pop_back();
  // Now 1048576 bytes, so the limit itself is still accepted.
  EXPECT_EQ(install(source(padded)).status, 200);
}

// An asset refused for its path or for what it resolves to ends the install
// with nothing of it left: no plugin listed, no plugin folder, no state file,
// no staging folder. Links out of the plugin's folder once copied any file of
// the user's, the daemon's own token included.
TEST_F(PluginRoutesTest, RefusedAssetsLeaveNothingBehind) {
  // This manifest is a placeholder that creates the folder; the loop replaces it before each
  // install.
  std::filesystem::path folder = source("{}");
  std::filesystem::path outside = daemon_.home() / "outside";
  std::filesystem::create_directories(outside);
  write_file(outside / "notes.md", "private");
  // A good asset that stands in each manifest of the loop, so the install has something to copy
  // besides the refused one.
  write_file(folder / "ok.md", "fine");
  std::filesystem::create_symlink(outside / "notes.md", folder / "s.md");
  std::filesystem::create_symlink(outside, folder / "linked");
  std::filesystem::create_symlink(daemon_.data_dir() / "token", folder / "suite.json");

  // The strings with a NUL need explicit lengths, since a plain literal would end at the NUL:
  // `ok.md`, NUL, `/x` is 8 bytes, and the 20 bytes of the message before it make 28. `%2e%2e/x`
  // is not decoded to `../x`; it is looked up as it stands and not found.
  const struct {
    std::string kind;  // "skills" or "eval_suites"
    std::string path;
    std::string error;
  } cases[] = {
      {"skills", "/etc/hostname", "invalid asset path: /etc/hostname"},
      {"skills", "../x", "invalid asset path: ../x"},
      {"skills", std::string("ok.md\0/x", 8), std::string("invalid asset path: ok.md\0/x", 28)},
      {"skills", "%2e%2e/x", "io error: No such file or directory (os error 2)"},
      {"skills", "s.md", "plugin asset `s.md` resolves outside the plugin folder"},
      {"skills", "linked/notes.md",
       "plugin asset `linked/notes.md` resolves outside the plugin folder"},
      {"eval_suites", "suite.json", "plugin asset `suite.json` resolves outside the plugin folder"},
  };
  for (const auto& c : cases) {
    nlohmann::json manifest = {{"id", "p"}, {"name", "P"}, {"version", "1"}, {"description", ""}};
    manifest["skills"] = {{{"id", "ok"}, {"path", "ok.md"}}};
    // In skills the refused asset comes second, after ok.md. eval_suites is not in the manifest
    // yet: operator[] adds it as null and push_back turns that into an array.
    manifest[c.kind].push_back({{"id", "x"}, {"path", c.path}});
    HttpResult refused = install(source(manifest.dump()));
    EXPECT_EQ(refused.status, 400) << c.path;
    EXPECT_EQ(refused.body, nlohmann::json({{"error", c.error}, {"ok", false}}).dump()) << c.path;
    EXPECT_EQ(call("GET", "/api/plugins").body, R"({"plugins":[]})") << c.path;
    std::filesystem::path plugins = daemon_.data_dir() / "plugins";
    EXPECT_FALSE(std::filesystem::exists(plugins / "p" / "plugin.installed.json")) << c.path;
    EXPECT_FALSE(std::filesystem::exists(plugins / "p")) << c.path;
    // Either state will do, no plugins folder or an empty one. is_empty also sees names that begin
    // with a dot, so a staging folder left behind fails the check.
    EXPECT_TRUE(!std::filesystem::exists(plugins) || std::filesystem::is_empty(plugins)) << c.path;
  }
}

// Links that stay inside the plugin's folder are followed; every copy is a
// regular file only the owner can read.
TEST_F(PluginRoutesTest, AssetsLinkedInsideThePluginFolderAreCopiedOwnerOnly) {
  std::filesystem::path folder = source(
      R"({"id":"p","name":"P","version":"1","description":"","skills":[{"id":"a","path":"a.md"},)"
      R"({"id":"b","path":"alias.md"},{"id":"c","path":"more/c.md"}],)"
      R"("eval_suites":[{"id":"e","path":"e.json"}]})");
  write_file(folder / "a.md", "A");
  write_file(folder / "docs" / "c.md", "C");
  write_file(folder / "e.json", "{}");
  // The source is readable by others, so the 0600 expected below cannot be a mode carried over
  // from it.
  std::filesystem::permissions(folder / "a.md", std::filesystem::perms(0644));
  // Both link targets are relative and resolve from the plugin's folder: alias.md leads to a.md,
  // and more/c.md to docs/c.md.
  std::filesystem::create_symlink("a.md", folder / "alias.md");
  std::filesystem::create_symlink("docs", folder / "more");
  HttpResult installed = install(folder);
  ASSERT_EQ(installed.status, 200) << installed.body;

  std::filesystem::path plugin = daemon_.data_dir() / "plugins" / "p";
  const struct {
    std::string path;
    std::string content;
  } copies[] = {{"a.md", "A"},
                {"alias.md", "A"},
                {"more/c.md", "C"},
                {"e.json", "{}"},
                {"plugin.installed.json", ""}};
  for (const auto& c : copies) {
    // symlink_status does not follow links, so a link copied as a link would fail the type check.
    std::filesystem::file_status status = std::filesystem::symlink_status(plugin / c.path);
    EXPECT_EQ(status.type(), std::filesystem::file_type::regular) << c.path;
    EXPECT_EQ(status.permissions(), std::filesystem::perms(0600)) << c.path;
    // Empty content marks the state file, of which just type and mode are checked here.
    if (!c.content.empty()) {
      EXPECT_EQ(read_file(plugin / c.path), c.content) << c.path;
    }
  }
}

// A staging folder that a crash left is not a plugin and is gone after the
// next start.
TEST_F(PluginRoutesTest, AStagingFolderLeftByACrashIsRemovedAtStartUp) {
  // A real plugin beside the staging folder shows that the clean-up spares what was installed.
  ASSERT_EQ(install(source(R"({"id":"kept","name":"K","version":"1","description":""})")).status,
            200);
  std::filesystem::path plugins = daemon_.data_dir() / "plugins";
  std::filesystem::path staging = plugins / ".staging-0123456789abcdef0123456789abcdef";
  // The state file in the staging folder is a valid one, so a list that took the folder for a
  // plugin would show a second entry.
  write_file(staging / "plugin.installed.json",
             read_file(plugins / "kept" / "plugin.installed.json"));
  write_file(staging / "skills" / "s.md", "half");
  daemon_.kill();
  daemon_.start();
  ASSERT_TRUE(daemon_.wait_ready()) << daemon_.stderr_text();
  EXPECT_FALSE(std::filesystem::exists(staging));
  EXPECT_EQ(call("GET", "/api/plugins").body,
            R"({"plugins":[{"description":"","enabled":true,"id":"kept","name":"K",)"
            R"("source":"local","version":"1"}]})");
}

}  // namespace
}  // namespace korvend::testing
