/*
 * Pins down the edge cases of the text helpers: the exact length limit, refused paths, blank list
 * items and the confidence threshold. The skill test works on real files in a temporary directory
 * named after the process id.
 */
#include "daemon/src/helpers.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace korvend::daemon {
namespace {

TEST(HelpersTest, TruncateWithMarkerCountsCharactersNotBytes) {
  std::string exact;
  // Each "é" takes two bytes in UTF-8, so a limit counted in bytes would cut this text halfway.
  for (int i = 0; i < 12000; ++i) exact += "é";
  EXPECT_EQ(truncate_with_marker(exact), exact);
  EXPECT_EQ(truncate_with_marker(exact + "x"), exact + "\n[truncated]");
}

TEST(HelpersTest, SkillTextSkipsUnsafeMissingAndEmptyFiles) {
  auto dir =
      std::filesystem::temp_directory_path() / ("korvend-skill-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "skills");
  // The temporary stream closes at the end of the statement, so the content is on file before it
  // is read.
  std::ofstream(dir / "skills" / "a.md") << "  body\n";
  std::ofstream(dir / "skills" / "empty.md") << " \n";
  EXPECT_EQ(format_skill_text(dir, "Plug", "a", " skills/a.md "), "Skill `a` from `Plug`:\nbody");
  EXPECT_FALSE(format_skill_text(dir, "Plug", "a", "skills/empty.md"));
  EXPECT_FALSE(format_skill_text(dir, "Plug", "a", "skills/missing.md"));
  EXPECT_FALSE(format_skill_text(dir, "Plug", "a", "../skills/a.md"));
  // This file exists and has text, so nullopt here comes from the absolute path.
  EXPECT_FALSE(format_skill_text(dir, "Plug", "a", (dir / "skills" / "a.md").string()));
  EXPECT_FALSE(format_skill_text(dir, "Plug", "a", "  "));
  std::filesystem::remove_all(dir);
}

TEST(HelpersTest, CommaItemsAreTrimmedAndNonEmpty) {
  EXPECT_EQ(comma_items(" a, ,b ,, c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(comma_items("").empty());
  EXPECT_EQ(value_or_null(std::nullopt), nlohmann::json());
}

TEST(HelpersTest, PatternLinesKeepConfidentPatternsOnly) {
  std::vector<records::RuntimePattern> patterns(4);
  patterns[0].kind = "exact_half";
  patterns[0].confidence = 0.5;
  patterns[1].kind = "momentum";
  patterns[1].confidence = 0.876;
  patterns[2].kind = "low";
  patterns[2].confidence = 0.1;
  patterns[3].kind = "sure";
  patterns[3].confidence = 1.0;
  // 0.5 itself is excluded because the comparison is strict, and 0.876 becomes 87.6, printed as
  // 88.
  EXPECT_EQ(pattern_percent_lines(patterns),
            (std::vector<std::string>{"momentum (88%)", "sure (100%)"}));
}

}  // namespace
}  // namespace korvend::daemon
