/*
 * Checks the character limit at its exact edge, and the skill paths and files that yield no text,
 * using real files in a temporary folder.
 */
#include "daemon/src/plugins/skills.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace korvend::daemon {
namespace {

TEST(HelpersTest, TruncateWithMarkerCountsCharactersNotBytes) {
  std::string exact;
  // Each "é" takes two bytes in UTF-8, so this is 24,000 bytes but 12,000 characters; a limit
  // counted in bytes would cut it.
  for (int i = 0; i < 12000; ++i) exact += "é";
  EXPECT_EQ(truncate_with_marker(exact), exact);
  EXPECT_EQ(truncate_with_marker(exact + "x"), exact + "\n[truncated]");
}

TEST(HelpersTest, SkillTextSkipsUnsafeMissingAndEmptyFiles) {
  korvend::testing::TempDir tmp;
  const std::filesystem::path& dir = tmp.path();
  std::filesystem::create_directories(dir / "skills");
  std::ofstream(dir / "skills" / "a.md") << "  body\n";
  std::ofstream(dir / "skills" / "empty.md") << " \n";
  EXPECT_EQ(format_skill_text(dir, "Plug", "a", " skills/a.md "), "Skill `a` from `Plug`:\nbody");
  EXPECT_FALSE(format_skill_text(dir, "Plug", "a", "skills/empty.md"));
  EXPECT_FALSE(format_skill_text(dir, "Plug", "a", "skills/missing.md"));
  EXPECT_FALSE(format_skill_text(dir, "Plug", "a", "../skills/a.md"));
  // This file exists and has a body, so only the absolute-path check can give nullopt here.
  EXPECT_FALSE(format_skill_text(dir, "Plug", "a", (dir / "skills" / "a.md").string()));
  EXPECT_FALSE(format_skill_text(dir, "Plug", "a", "  "));
}

}  // namespace
}  // namespace korvend::daemon
