#include "daemon/src/plugins/plugins.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/src/json_writer.hpp"
#include "core/src/planner/plugin_prompts.hpp"

namespace korvend::daemon {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(PluginsTest, DisableRewritesTheStateFileAndAnswers) {
  auto dir =
      std::filesystem::temp_directory_path() / ("korvend-plugins-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "p1" / "skills");
  std::ofstream(dir / "p1" / "plugin.installed.json")
      << R"({"manifest":{"id":"p1","name":"Plug One","version":"1","description":"",)"
         R"("default_prompts":["  be careful ", " "],)"
         R"("skills":[{"id":"s1","path":"skills/s.md"}]},"enabled":true,"stale":1})";
  std::ofstream(dir / "p1" / "skills" / "s.md") << "skill body\n";

  PluginAnswer answer = set_plugin_enabled(dir, "p1", false);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(json::compact(answer.body),
            R"({"ok":true,"plugin":{"enabled":false,"id":"p1","source":"local"}})");
  std::string file = slurp(dir / "p1" / "plugin.installed.json");
  EXPECT_EQ(file.substr(0, 15), "{\n  \"manifest\":");
  EXPECT_NE(file.find("\n  \"enabled\": false\n}"), std::string::npos) << file;
  EXPECT_EQ(file.find("stale"), std::string::npos);

  EXPECT_EQ(set_plugin_enabled(dir, "p2", false).status, 404);
  EXPECT_EQ(set_plugin_enabled(dir, "../p1", false).status, 404);
  std::ofstream(dir / "p1" / "plugin.installed.json") << "{";
  EXPECT_EQ(set_plugin_enabled(dir, "p1", true).status, 500);
  std::filesystem::remove_all(dir);
}

TEST(PluginsTest, SkillsOfEnabledPluginsBecomePromptLines) {
  auto dir =
      std::filesystem::temp_directory_path() / ("korvend-skills-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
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
  EXPECT_EQ(*active,
            (planner::PromptLines{
                {"A", "first"}, {"B", "hi"}, {"B", "Skill `s` from ` skills/s.md`:\nbody"}}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvend::daemon
