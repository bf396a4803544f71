#include "core/src/tools/permission_rules.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/src/fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvend::tools {
namespace {

using Kind = RuleChange::Kind;

void write_settings(const std::filesystem::path& dir, const std::string& text) {
  std::ofstream(dir / "settings.json", std::ios::binary) << text;
}

std::string settings_text(const std::filesystem::path& dir) {
  return fs::read_file_text(dir / "settings.json").value_or("<missing>");
}

// A file these changes cannot update is left byte for byte as it was: an
// unreadable file is not replaced by one holding only the rules, and a key
// is never set on something that is not an object. Reading such a file
// finds no rules.
TEST(PermissionRulesTest, FilesThatCannotBeUpdatedStayUntouched) {
  const struct {
    const char* text;
    const char* error_start;
  } cases[] = {
      {"{broken", "parse "},
      {R"([{"agent":{}}])", "settings.json does not hold a JSON object"},
      {R"({"agent":"x","llm":{"k":"secret"}})",
       R"(the "agent" value of settings.json is not a JSON object)"},
      {R"({"agent":[],"llm":{}})", R"(the "agent" value of settings.json is not a JSON object)"},
  };
  for (const auto& c : cases) {
    korvend::testing::TempDir tmp;
    write_settings(tmp.path(), c.text);
    EXPECT_TRUE(load_persistent_allow_rules(tmp.path()).empty()) << c.text;
    RuleChange added = add_permission_rule(tmp.path(), {"memory_search", nullptr});
    EXPECT_EQ(added.kind, Kind::kPersistFailed) << c.text;
    EXPECT_EQ(added.error.rfind(c.error_start, 0), 0u) << c.text << ": " << added.error;
    EXPECT_EQ(delete_permission_rules(tmp.path(), "memory_search").kind, Kind::kNotFound) << c.text;
    EXPECT_FALSE(persist_permission_allow_rules(tmp.path(), {})) << c.text;
    EXPECT_EQ(settings_text(tmp.path()), c.text);
  }
}

TEST(PermissionRulesTest, AListThatDoesNotReadAsRulesIsEmptyAndReplaced) {
  korvend::testing::TempDir tmp;
  write_settings(tmp.path(), R"({"agent":{"permission_allow_rules":[{"args_pattern":1}]}})");
  EXPECT_TRUE(load_persistent_allow_rules(tmp.path()).empty());
  EXPECT_EQ(add_permission_rule(tmp.path(), {"t", {{"a", 1}}}).kind, Kind::kDone);
  std::vector<settings::ToolAllowRule> rules = load_persistent_allow_rules(tmp.path());
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].tool_name, "t");
  EXPECT_EQ(rules[0].args_pattern, nlohmann::json({{"a", 1}}));
}

}  // namespace
}  // namespace korvend::tools
