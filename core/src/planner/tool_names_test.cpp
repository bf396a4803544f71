#include "core/src/planner/tool_names.hpp"

#include <gtest/gtest.h>

#include "core/src/planner/tool_plan.hpp"

namespace korvend::planner {
namespace {

records::Capability cap(std::string tool_name, std::string connector = "c") {
  records::Capability c;
  c.id = connector + ":" + tool_name;
  c.tool_name = std::move(tool_name);
  c.connector_id = std::move(connector);
  return c;
}

TEST(ToolNamesTest, SanitisesEachName) {
  const std::pair<std::string, std::string> cases[] = {
      {"orders.place", "orders_place"},
      {"__a  b__", "a_b"},
      {"日本", "tool"},
      {"a-b", "a-b"},
      {"a___b", "a_b"},
      {"x日y", "x_y"},
      {"", "tool"},
      {"___", "tool"},
      {"Ab9", "Ab9"},
      {std::string("a\xff"
                   "b"),
       "a_b"},
  };
  for (const auto& [tool, want] : cases) EXPECT_EQ(sanitize_tool_name(tool), want) << tool;
}

TEST(ToolNamesTest, NamesAreUniquePerRequestAndRestoreTheirOwnTool) {
  ToolNameMap map = sanitize_planner_tool_names(
      {cap("a.b"), cap("a_b"), cap("a-b"), cap("a.b", "other"), cap("a_b_2")});
  ASSERT_EQ(map.size(), 5u);
  EXPECT_EQ(map.key_at(0), "a_b");
  EXPECT_EQ(map.key_at(1), "a_b_2");
  EXPECT_EQ(map.key_at(2), "a-b");
  // The same tool name from another connector gets a name of its own.
  EXPECT_EQ(map.key_at(3), "a_b_3");
  EXPECT_EQ(map.key_at(4), "a_b_2_2");

  EXPECT_EQ(map.tool_name_for("a_b"), "a.b");
  EXPECT_EQ(map.tool_name_for("a_b_2"), "a_b");
  EXPECT_EQ(map.tool_name_for("a_b_3"), "a.b");
  EXPECT_EQ(map.tool_name_for("a_b_2_2"), "a_b_2");
  EXPECT_EQ(map.tool_name_for("nope"), std::nullopt);

  // Lookup by tool name meets the first key given to it.
  EXPECT_EQ(sanitized_tool_name(map, "a.b"), "a_b");
  EXPECT_EQ(sanitized_tool_name(map, "unknown.tool"), "unknown.tool");

  // Calls under either name come back as the capability's own tool name.
  for (const char* key : {"a_b", "a_b_3"}) {
    ToolPlan plan;
    plan.tool_name = key;
    EXPECT_EQ(restore_tool_name(map, plan).tool_name, "a.b") << key;
  }
  ToolPlan other;
  other.tool_name = "not_offered";
  EXPECT_EQ(restore_tool_name(map, other).tool_name, "not_offered");
}

}  // namespace
}  // namespace korvend::planner
