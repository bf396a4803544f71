#include "core/src/planner/plugin_prompts.hpp"

#include <gtest/gtest.h>

#include "core/src/planner/system_prompt.hpp"

namespace korvend::planner {
namespace {

// Process-wide state: no other test of this binary stores plugin lines.
TEST(PluginPromptsTest, TheFirstPromptWithLinesFixesThem) {
  set_pending_plugin_prompts({{"early", "replaced before any prompt"}});
  set_pending_plugin_prompts({{"a", "x"}, {"b", "y"}});
  std::string prompt = build_system_prompt();
  EXPECT_TRUE(prompt.ends_with("\n[a] x\n[b] y")) << prompt.substr(prompt.size() - 40);

  // Lines stored later are never shown: the prompt prefix stays stable.
  set_pending_plugin_prompts({{"late", "never shown"}});
  EXPECT_EQ(build_system_prompt(), prompt);
  EXPECT_EQ(active_plugin_prompts(), (PromptLines{{"a", "x"}, {"b", "y"}}));
}

}  // namespace
}  // namespace korvend::planner
