// The plugin store over a temporary folder: installs with their copies and
// failures, the list, and writes racing on one plugin.
#include "daemon/src/plugins/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#include "base/src/json_writer.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvend::daemon {
namespace {

namespace stdfs = std::filesystem;
using korvend::testing::TempDir;

// The stream is a temporary, so it is flushed and closed at the end of the statement and the text
// is on disk before an install reads it. An existing file is truncated, which lets a test rewrite
// `plugin.json` between installs.
void write(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A missing file reads as an empty string, so comparing with non-empty text also proves that the
// file exists.
std::string slurp(const stdfs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Follows links, as stat() does. The mask drops the file-type bits and keeps the permission,
// set-id and sticky bits, so a plain owner-only file gives exactly 0600.
unsigned mode_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The names in a folder, sorted; none when it does not exist.
std::vector<std::string> entries(const stdfs::path& dir) {
  std::vector<std::string> names;
  // With an error code, a missing folder yields the end iterator instead of an exception, so the
  // loop body never runs.
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename());
  }
  // Directory order is unspecified; sorting makes the result comparable with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// `members` is pasted in as raw JSON just before the closing brace, so it must be empty or begin
// with a comma, as in `,"extra":1`. The id is not escaped either. An id of `p` gives the name
// `Name p`, which the expected answers and prompt lines rely on.
std::string manifest(const std::string& id, const std::string& members = "") {
  return R"({"id":")" + id + R"(","name":"Name )" + id + R"(","version":"1","description":"d")" +
         members + "}";
}

// Gives each test its own source folder and store under one temporary root. Neither folder is
// created here: tests write the source themselves, and the store's folder appears only when an
// install or a test makes it, which lets a test check that a refusal did not even create it.
class PluginStoreTest : public ::testing::Test {
 protected:
  PluginAnswer install(const stdfs::path& path) {
    return install_plugin(plugins_, InstallPluginBody{path.string()});
  }
  // The list answer as compact text. nlohmann::json keeps object keys sorted, so the expected
  // strings have their keys in alphabetical order.
  std::string listed() { return json::compact(list_plugins(plugins_).body); }

  // Must stay the first member: the two paths below are initialised from it, and members are
  // initialised in declaration order.
  TempDir root_;
  stdfs::path source_ = root_.path() / "src";
  stdfs::path plugins_ = root_.path() / "data" / "plugins";
};

TEST_F(PluginStoreTest, InstallCopiesAssetsAndReinstallReplacesTheManifest) {
  write(source_ / "plugin.json",
        manifest("p", R"(,"skills":[{"id":"s","path":"skills/s.md"},{"id":"t","path":" t.md"}],)"
                      R"("eval_suites":[{"id":"e","path":"evals/e.json"}],"extra":1)"));
  write(source_ / "skills" / "s.md", "Use care.");
  // The leading space belongs to the file name. The copy takes the path literally, while prompt
  // collection trims it, and the checks below cover both sides of that difference.
  write(source_ / " t.md", "spaced");
  write(source_ / "evals" / "e.json", "{}");
  ::chmod((source_ / "skills" / "s.md").c_str(), 0640);

  PluginAnswer first = install(source_);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(json::compact(first.body),
            R"({"ok":true,"plugin":{"enabled":true,"id":"p","name":"Name p","source":"local",)"
            R"("version":"1"}})");
  EXPECT_EQ(slurp(plugins_ / "p" / "skills" / "s.md"), "Use care.");
  EXPECT_EQ(slurp(plugins_ / "p" / " t.md"), "spaced");
  EXPECT_EQ(slurp(plugins_ / "p" / "evals" / "e.json"), "{}");
  // Copies are the owner's alone, whatever the source's mode.
  EXPECT_EQ(mode_of(plugins_ / "p" / "skills" / "s.md"), 0600u);
  EXPECT_EQ(mode_of(plugins_ / "p" / "evals" / "e.json"), 0600u);
  // Prompt collection trims the skill path, so the copied " t.md" is not
  // found and gives no text.
  EXPECT_EQ(collect_plugin_prompts(plugins_),
            (planner::PromptLines{{"Name p", "Skill `s` from `skills/s.md`:\nUse care."}}));

  // Disabling first gives the reinstall below something to undo: its prompt lines can only appear
  // if the flag went back to true.
  EXPECT_EQ(set_plugin_enabled(plugins_, "p", false).status, 200);
  EXPECT_EQ(listed(), R"({"plugins":[{"description":"d","enabled":false,"id":"p","name":"Name p",)"
                      R"("source":"local","version":"1"}]})");
  EXPECT_TRUE(collect_plugin_prompts(plugins_).empty());

  // A reinstall enables the plugin again with the new manifest and replaces
  // its folder as a whole: files the new one no longer lists are gone.
  write(source_ / "plugin.json", manifest("p", R"(,"default_prompts":["Be brief."])"));
  EXPECT_EQ(install(source_).status, 200);
  EXPECT_EQ(collect_plugin_prompts(plugins_), (planner::PromptLines{{"Name p", "Be brief."}}));
  // Only `p` is left, so neither the new install's staging folder nor the swapped-out old folder
  // remains beside it.
  EXPECT_EQ(entries(plugins_), std::vector<std::string>{"p"});
  EXPECT_EQ(entries(plugins_ / "p"), std::vector<std::string>{kPluginStateFile});
  std::string state = slurp(plugins_ / "p" / kPluginStateFile);
  // The flag is the last member of the pretty-printed state, indented by two spaces, with no
  // newline after the closing brace.
  EXPECT_TRUE(state.ends_with("\n  \"enabled\": true\n}")) << state;
  // The first manifest had an `extra` member and the second has none, so nothing of the old
  // manifest may have been carried over.
  EXPECT_EQ(state.find("extra"), std::string::npos);
}

// The path may name the manifest file directly, under any file name. Assets are then looked up in
// that file's folder, and the plugin's folder in the store is still named after the manifest's id,
// here `q`.
TEST_F(PluginStoreTest, AManifestFileElsewhereResolvesAssetsNextToIt) {
  stdfs::path elsewhere = root_.path() / "other" / "my-manifest.json";
  write(elsewhere, manifest("q", R"(,"skills":[{"id":"s","path":"s.md"}])"));
  write(elsewhere.parent_path() / "s.md", "next to it");
  EXPECT_EQ(install(elsewhere).status, 200);
  EXPECT_EQ(slurp(plugins_ / "q" / "s.md"), "next to it");
}

TEST_F(PluginStoreTest, RefusedManifestsLeaveTheStoreUntouched) {
  // The positions in the parse errors count characters of the manifest text: the third case is 35
  // characters long and its missing field is noticed at the closing brace, hence column 35. The
  // last three ids would be unusable as folder names in the store: one holds a slash, one is the
  // parent folder and one has the exact form of a staging name.
  const struct {
    std::string manifest;  // empty: no plugin.json at all
    std::string error;
  } cases[] = {
      {"", "No such file or directory (os error 2)"},
      {"{", "failed to parse plugin manifest: EOF while parsing an object at line 1 column 1"},
      {R"({"id":"p","name":"P","version":"1"})",
       "failed to parse plugin manifest: missing field `description` at line 1 column 35"},
      {manifest("   "), "plugin manifest field `id` must not be empty"},
      {manifest("p", R"(,"capabilities":[{"id":"c","tool_name":"place_order","kind":"read"}])"),
       "plugin manifest capability `place_order` looks trading but kind is `read`"},
      {manifest("a/b"), "plugin id `a/b` is not a single folder name"},
      {manifest(".."), "plugin id `..` is not a single folder name"},
      {manifest(".staging-0123456789abcdef0123456789abcdef"),
       "plugin id `.staging-0123456789abcdef0123456789abcdef` is reserved for installs in "
       "progress"},
  };
  for (const auto& c : cases) {
    // Starts each case from an empty source folder, so that no `plugin.json` of an earlier case
    // can be picked up by the case that has none.
    stdfs::remove_all(source_);
    stdfs::create_directories(source_);
    if (!c.manifest.empty()) write(source_ / "plugin.json", c.manifest);
    PluginAnswer answer = install(source_);
    EXPECT_EQ(answer.status, 400) << c.manifest;
    EXPECT_EQ(answer.body, (nlohmann::json{{"ok", false}, {"error", c.error}})) << c.manifest;
    // Stricter than an empty store: a manifest that is refused must not even cause the plugins
    // folder to be created.
    EXPECT_FALSE(stdfs::exists(plugins_)) << c.manifest;
  }
}

// An asset is refused for its path, for what it resolves to or for its
// size; the install then leaves nothing: no plugin folder, no state file, no
// staging folder. The refused asset comes after one that copies fine.
TEST_F(PluginStoreTest, RefusedAssetsLeaveNothingBehind) {
  const std::string kNotRegular =
      "io error: the source path is neither a regular file nor a symlink to a regular file";
  stdfs::path outside = root_.path() / "outside";
  write(outside / "secret.txt", "secret");
  write(source_ / "first.json", "1");
  stdfs::create_directories(source_ / "folder");
  // Opening a FIFO for reading normally blocks until a writer appears, so an install that opened
  // it like a file could hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((source_ / "fifo").c_str(), 0600), 0);
  stdfs::create_symlink(outside / "secret.txt", source_ / "out.md");
  stdfs::create_symlink(outside, source_ / "linked");
  // An endless device behind a link. The expected error is the one for leaving the folder, so the
  // target's location is judged before its file type.
  stdfs::create_symlink("/dev/zero", source_ / "zero.md");
  write(source_ / "big.md", "");
  // One byte past the limit, 8388609 in all. Extending the file this way fills it with zeros
  // without the test having to build that much text.
  stdfs::resize_file(source_ / "big.md", kPluginAssetMaxBytes + 1);
  // The NUL case needs explicit lengths, since a literal would otherwise end at the NUL:
  // `first.json`, the NUL and `/x` make 13 characters, and the 20 of the error's prefix bring the
  // message to 33. `a..b` shows that two dots are refused anywhere in a path, not just as a whole
  // component. The empty path resolves to the source folder itself, hence the error for something
  // that is not a regular file.
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"../x", "invalid asset path: ../x"},
      {"a..b", "invalid asset path: a..b"},
      {"/etc/hostname", "invalid asset path: /etc/hostname"},
      {std::string("first.json\0/x", 13), std::string("invalid asset path: first.json\0/x", 33)},
      // Not decoded: a folder of that literal name, which does not exist.
      {"%2e%2e/x", "io error: No such file or directory (os error 2)"},
      {"missing.json", "io error: No such file or directory (os error 2)"},
      {"folder", kNotRegular},
      {"", kNotRegular},
      {"fifo", kNotRegular},
      {"out.md", "plugin asset `out.md` resolves outside the plugin folder"},
      {"linked/secret.txt", "plugin asset `linked/secret.txt` resolves outside the plugin folder"},
      {"zero.md", "plugin asset `zero.md` resolves outside the plugin folder"},
      {"big.md", "plugin asset `big.md` is larger than 8388608 bytes"},
  };
  for (const auto& c : cases) {
    // dump() quotes and escapes the path, so the one with a NUL reaches the install as valid JSON
    // and is refused as a path, not as a parse failure.
    write(source_ / "plugin.json",
          manifest("p", R"(,"eval_suites":[{"id":"a","path":"first.json"}],"skills":[{"id":"b",)" +
                            std::string(R"("path":)") + nlohmann::json(c.path).dump() + "}]"));
    PluginAnswer answer = install(source_);
    EXPECT_EQ(answer.status, 400) << c.path;
    EXPECT_EQ(answer.body, (nlohmann::json{{"ok", false}, {"error", c.error}})) << c.path;
    // A missing folder and an empty one both pass here; a leftover staging folder would not.
    EXPECT_EQ(entries(plugins_), std::vector<std::string>{}) << c.path;
    EXPECT_EQ(listed(), R"({"plugins":[]})") << c.path;
  }
}

// A link that stays inside the plugin's folder is followed: the copy is a
// regular file with the target's content.
TEST_F(PluginStoreTest, LinksInsideThePluginFolderAreCopiedAsFiles) {
  write(source_ / "docs" / "real.md", "inside");
  // A relative link target is resolved from the folder that holds the link, so both links stay
  // within the source folder.
  stdfs::create_symlink("docs/real.md", source_ / "s.md");
  stdfs::create_symlink("docs", source_ / "more");
  write(source_ / "plugin.json",
        manifest("p", R"(,"skills":[{"id":"s","path":"s.md"},{"id":"t","path":"more/real.md"}])"));
  ASSERT_EQ(install(source_).status, 200);
  for (const char* copied : {"s.md", "more/real.md"}) {
    EXPECT_FALSE(stdfs::is_symlink(plugins_ / "p" / copied)) << copied;
    // is_symlink() looks only at the last component of a path. Without this check a copied `more`
    // link would go unnoticed, because the file reached through it is a regular one.
    EXPECT_FALSE(stdfs::is_symlink(plugins_ / "p" / "more")) << copied;
    EXPECT_EQ(slurp(plugins_ / "p" / copied), "inside") << copied;
    EXPECT_EQ(mode_of(plugins_ / "p" / copied), 0600u) << copied;
  }
}

// A reinstall that fails keeps the installed plugin as it was, its enabled
// flag and files included.
TEST_F(PluginStoreTest, AFailedReinstallKeepsTheOldPlugin) {
  write(source_ / "s.md", "v1");
  write(source_ / "plugin.json", manifest("p", R"(,"skills":[{"id":"s","path":"s.md"}])"));
  ASSERT_EQ(install(source_).status, 200);
  // An install enables the plugin, so a disabled flag is what tells the old state from a freshly
  // written one.
  ASSERT_EQ(set_plugin_enabled(plugins_, "p", false).status, 200);
  std::string state = slurp(plugins_ / "p" / kPluginStateFile);

  write(source_ / "s.md", "v2");
  // `s.md` now holds new text and can be copied, while `gone.md` does not exist. The install
  // therefore fails with valid work already possible, and the `v1` check below shows that none of
  // it reached the installed folder.
  write(source_ / "plugin.json",
        manifest("p", R"(,"skills":[{"id":"s","path":"s.md"},{"id":"t","path":"gone.md"}])"));
  EXPECT_EQ(install(source_).status, 400);
  EXPECT_EQ(entries(plugins_), std::vector<std::string>{"p"});
  EXPECT_EQ(slurp(plugins_ / "p" / kPluginStateFile), state);
  EXPECT_EQ(slurp(plugins_ / "p" / "s.md"), "v1");
}

// Staging folders are not plugins, and start-up clears them; a plugin whose
// id merely begins like one is left alone.
TEST_F(PluginStoreTest, StagingFoldersAreSkippedAndRemovedAtStartUp) {
  // The prefix and exactly 32 lower-case hex digits, the form is_plugin_staging_name() accepts.
  // `.staging-x` below has the prefix but one character after it, so it counts as an ordinary
  // plugin.
  const std::string staged = ".staging-0123456789abcdef0123456789abcdef";
  write(plugins_ / staged / kPluginStateFile,
        R"({"manifest":)" + manifest("half") + R"(,"enabled":true})");
  write(plugins_ / ".staging-x" / kPluginStateFile,
        R"({"manifest":)" + manifest(".staging-x") + R"(,"enabled":true})");
  EXPECT_EQ(listed(), R"({"plugins":[{"description":"d","enabled":true,"id":".staging-x",)"
                      R"("name":"Name .staging-x","source":"local","version":"1"}]})");
  // The folder does hold a valid state file, so the 404 comes from the name check and not from a
  // missing file.
  EXPECT_EQ(set_plugin_enabled(plugins_, staged, false).status, 404);

  remove_plugin_write_leftovers(plugins_);
  EXPECT_EQ(entries(plugins_), std::vector<std::string>{".staging-x"});
}

TEST_F(PluginStoreTest, ListingAndEnabling) {
  // The plugins folder does not exist yet; that is an empty store, not an error.
  EXPECT_EQ(listed(), R"({"plugins":[]})");
  // A folder without a state file and a loose file must both be passed over. `b` is written before
  // `a` so that the order of creation does not match the expected order by id.
  stdfs::create_directories(plugins_ / "no-state");
  write(plugins_ / "stray.txt", "x");
  write(plugins_ / "b" / kPluginStateFile,
        R"({"manifest":)" + manifest("b") + R"(,"enabled":true})");
  write(plugins_ / "a" / kPluginStateFile,
        R"({"manifest":)" + manifest("a") + R"(,"enabled":false})");
  EXPECT_EQ(listed(),
            R"({"plugins":[{"description":"d","enabled":false,"id":"a","name":"Name a",)"
            R"("source":"local","version":"1"},{"description":"d","enabled":true,"id":"b",)"
            R"("name":"Name b","source":"local","version":"1"}]})");

  // The second round sets a flag that is already true and must give the same answer.
  for (int i = 0; i < 2; ++i) {
    PluginAnswer enabled = set_plugin_enabled(plugins_, "a", true);
    EXPECT_EQ(enabled.status, 200);
    EXPECT_EQ(json::compact(enabled.body),
              R"({"ok":true,"plugin":{"enabled":true,"id":"a","source":"local"}})");
  }
  PluginAnswer unknown = set_plugin_enabled(plugins_, "nope", true);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(json::compact(unknown.body), R"({"error":"plugin_not_found","ok":false})");

  // One broken state file fails the whole list and enabling that plugin; it
  // costs only its own prompt lines.
  write(plugins_ / "b" / kPluginStateFile, R"({"manifest":)" + manifest("b") + "}");
  PluginAnswer broken = list_plugins(plugins_);
  EXPECT_EQ(broken.status, 500);
  // The manifest is 58 characters long and `{"manifest":` adds 12, so the outer closing brace,
  // where the missing field is noticed, is at column 71.
  EXPECT_EQ(json::compact(broken.body),
            R"({"error":"json error: missing field `enabled` at line 1 column 71","ok":false})");
  EXPECT_EQ(set_plugin_enabled(plugins_, "b", true).body, broken.body);
  write(plugins_ / "a" / kPluginStateFile,
        R"({"manifest":)" + manifest("a", R"(,"default_prompts":["x"])") + R"(,"enabled":true})");
  EXPECT_EQ(collect_plugin_prompts(plugins_), (planner::PromptLines{{"Name a", "x"}}));
}

// Without one lock around the store's writes, an enable could write back the
// manifest an install has just replaced, or two in-place writes could mix.
TEST_F(PluginStoreTest, RacingInstallsAndEnablesLeaveAWholeStateFile) {
  // A long state file takes longer to write and read, which gives overlapping operations more
  // chance to show as a cut or mixed file.
  std::string long_prompt(200000, 'x');
  write(source_ / "plugin.json", manifest("p", R"(,"default_prompts":[")" + long_prompt + R"("])"));
  // Installed once before the threads start, so that no enable can find the plugin missing and
  // answer 404.
  ASSERT_EQ(install(source_).status, 200);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; the rest is
    // shared by reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Thread 0 reinstalls, threads 1 and 3 disable and thread 2 enables, 20 times each. Each
        // call must answer 200, so an enable may never see the moment in which the plugin's folder
        // is being swapped.
        if (t == 0) {
          EXPECT_EQ(install(source_).status, 200);
        } else {
          EXPECT_EQ(set_plugin_enabled(plugins_, "p", t % 2 == 0).status, 200);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  PluginResult<plugins::InstalledPlugin> state =
      read_plugin_state(plugins_ / "p" / kPluginStateFile);
  // Which write came last is left to chance, so the enabled flag is not checked, only that the
  // file parses and holds the whole prompt.
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->manifest.default_prompts, std::vector<std::string>{long_prompt});
}

}  // namespace
}  // namespace korvend::daemon
