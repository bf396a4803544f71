/*
 * Tests the store functions against state files written by hand, so that contents an install would
 * not produce can be tried: unknown keys, cut-off JSON, blank prompts. One group follows a change
 * of the enabled flag to the rewritten file and the answer, including a write that fails half-way.
 * The other follows state files and skill files to the prompt lines, both as returned and as the
 * planner then holds them. Each test has its own temporary folder, but the planner's list is
 * shared by the process and is replaced by each successful enable or disable.
 */
#include "daemon/src/plugins/plugins.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>

#include "base/src/json_writer.hpp"
#include "core/src/planner/plugin_prompts.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvend::daemon {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(PluginsTest, DisableRewritesTheStateFileAndAnswers) {
  korvend::testing::TempDir tmp;
  const std::filesystem::path& dir = tmp.path();
  std::filesystem::create_directories(dir / "p1" / "skills");
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before the store reads it. `stale` is a key the state does not know.
  std::ofstream(dir / "p1" / "plugin.installed.json")
      << R"({"manifest":{"id":"p1","name":"Plug One","version":"1","description":"",)"
         R"("default_prompts":["  be careful ", " "],)"
         R"("skills":[{"id":"s1","path":"skills/s.md"}]},"enabled":true,"stale":1})";
  std::ofstream(dir / "p1" / "skills" / "s.md") << "skill body\n";

  PluginAnswer answer = set_plugin_enabled(dir, "p1", false);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(json::compact(answer.body),
            R"({"ok":true,"plugin":{"enabled":false,"id":"p1","source":"local"}})");
  std::string file = read_file(dir / "p1" / "plugin.installed.json");
  // The 15 characters are the brace, the newline, two spaces, the quoted key and its colon: the
  // file is pretty-printed with the manifest first.
  EXPECT_EQ(file.substr(0, 15), "{\n  \"manifest\":");
  EXPECT_NE(file.find("\n  \"enabled\": false\n}"), std::string::npos) << file;
  // The file is written from the parsed record, not patched in place, so unknown keys do not
  // survive a rewrite.
  EXPECT_EQ(file.find("stale"), std::string::npos);

  EXPECT_EQ(set_plugin_enabled(dir, "p2", false).status, 404);
  // The slash makes this no plain folder name, so it gets the same 404 as an unknown plugin.
  EXPECT_EQ(set_plugin_enabled(dir, "../p1", false).status, 404);
  std::ofstream(dir / "p1" / "plugin.installed.json") << "{";
  // The file exists but does not parse, which is a failure of the store and not a missing plugin.
  EXPECT_EQ(set_plugin_enabled(dir, "p1", true).status, 500);
  std::filesystem::remove_all(dir);
}

TEST(PluginsTest, SkillsOfEnabledPluginsBecomePromptLines) {
  korvend::testing::TempDir tmp;
  const std::filesystem::path& dir = tmp.path();
  // `b` is created before `a`, and `c` is disabled: the expected lines must come in id order and
  // leave out `c`.
  std::filesystem::create_directories(dir / "b" / "skills");
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "c");
  std::ofstream(dir / "b" / "plugin.installed.json")
      << R"({"manifest":{"id":"b","name":"B","version":"1","description":"",)"
         R"("default_prompts":[" hi "],)"
         R"("skills":[{"id":"s","path":" skills/s.md"}]},"enabled":true})";
  std::ofstream(dir / "b" / "skills" / "s.md") << " body ";
  std::ofstream(dir / "a" / "plugin.installed.json")
      << R"({"manifest":{"id":"a","name":"A","version":"1","description":"",)"
         R"("default_prompts":["first"]},"enabled":true})";
  std::ofstream(dir / "c" / "plugin.installed.json")
      << R"({"manifest":{"id":"c","name":"C","version":"1","description":"",)"
         R"("default_prompts":["off"]},"enabled":false})";
  load_plugin_skills(dir);
  auto active = planner::active_plugin_prompts();
  ASSERT_TRUE(active);
  // The skill's path is trimmed to find the file, but the line shows it as the manifest writes it,
  // with its leading space. The body loses its surrounding blanks.
  EXPECT_EQ(*active,
            (planner::PromptLines{
                {"A", "first"}, {"B", "hi"}, {"B", "Skill `s` from ` skills/s.md`:\nbody"}}));
  std::filesystem::remove_all(dir);
}

// A write that stops part way (here at the file-size limit, as when the
// process is killed or the disk fills) must leave the old state, not a cut one.
TEST(PluginsTest, AStateWriteCutShortLeavesTheOldState) {
  korvend::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "p1");
  // The prompt alone is 96 * 1024 = 98304 bytes, well over the 65536 allowed below, so the rewrite
  // has to fail part way through.
  nlohmann::json manifest = {{"id", "p1"},
                             {"name", "P"},
                             {"version", "1"},
                             {"description", "d"},
                             {"default_prompts", {std::string(96 * 1024, 'x')}}};
  const std::string before = nlohmann::json{{"manifest", manifest}, {"enabled", true}}.dump();
  std::ofstream(dir.path() / "p1" / "plugin.installed.json") << before;

  PluginAnswer answer;
  {
    // Writes past 64 KiB fail with EFBIG instead of raising SIGXFSZ.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction saved {};
    ::sigaction(SIGXFSZ, &ignore, &saved);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit cut = old_limit;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be put back
    // without privileges.
    cut.rlim_cur = 64 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &cut);
    // The limit applies to every file the process writes, so just this call runs under it and the
    // checks wait until it is restored.
    answer = set_plugin_enabled(dir.path(), "p1", false);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &saved, nullptr);
  }
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(json::compact(answer.body),
            R"x({"error":"io error: File too large (os error 27)","ok":false})x");
  // The original is compact JSON and a rewrite is pretty-printed, so even a complete rewrite would
  // show up here as a difference.
  EXPECT_EQ(read_file(dir.path() / "p1" / "plugin.installed.json"), before);
  // The state file is the folder's one entry: the failed write must also have removed its
  // temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "p1"), {}), 1);
}

TEST(PluginsTest, AnUnreadableStateFileCostsOnlyItsOwnPrompts) {
  korvend::testing::TempDir dir;
  for (const char* id : {"a", "b", "c"}) std::filesystem::create_directories(dir.path() / id);
  std::ofstream(dir.path() / "a" / "plugin.installed.json")
      << R"({"manifest":{"id":"a","name":"A","version":"1","description":"d",)"
         R"("default_prompts":["from a"]},"enabled":true})";
  // JSON cut off in the middle of the manifest. It belongs to the plugin between the two good ones
  // in id order, so its neighbours on both sides must still give their lines.
  std::ofstream(dir.path() / "b" / "plugin.installed.json") << R"({"manifest":{"id":"b",)";
  std::ofstream(dir.path() / "c" / "plugin.installed.json")
      << R"({"manifest":{"id":"c","name":"C","version":"1","description":"d",)"
         R"("default_prompts":["from c"]},"enabled":true})";
  ::testing::internal::CaptureStderr();
  planner::PromptLines lines = collect_plugin_prompts(dir.path());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines, (planner::PromptLines{{"A", "from a"}, {"C", "from c"}}));
  EXPECT_TRUE(err.starts_with("korvend plugin state " +
                              (dir.path() / "b" / "plugin.installed.json").string() + " skipped: "))
      << err;
  // One newline means one message: the good plugins report nothing and the bad one is reported
  // once.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
}  // namespace korvend::daemon
