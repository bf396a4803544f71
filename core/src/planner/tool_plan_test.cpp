/*
 * Checks the reading of tool plans from model text with two tables, one of answers that must give
 * a plan and one of answers that must be refused with an exact message. A last block checks that a
 * syntax error from the JSON reader stays reachable as the cause of the outer error.
 */
#include "core/src/planner/tool_plan.hpp"

#include <gtest/gtest.h>

namespace korvend::planner {
namespace {

using Json = nlohmann::json;

// The defaults equal what the parser gives for absent args and connector_id, so a row names these
// only when it expects something else.
struct PlanCase {
  std::string text;
  std::string tool_name;
  Json args = Json::object();
  std::optional<std::string> connector_id = std::nullopt;
};

// In the row with trailing words the last fence is the one inside those words, so stripping leaves
// the middle fence and "trailing" behind the object. The cut at the braces then removes them.
TEST(ToolPlanTest, ReadsThePlanWhereverTheObjectStands) {
  const PlanCase cases[] = {
      {R"({"tool_name":"memory_search","args":{"query":"q"}})", "memory_search", {{"query", "q"}}},
      {R"({"tool_call":{"name":"memory_search","args":{"query":"q"}}})",
       "memory_search",
       {{"query", "q"}}},
      {"```json\n{\"tool_call\":{\"name\":\" memory_search \",\"args\":null}}\n```",
       "memory_search"},
      {"  ```{\"name\":\"a\"}```  ", "a"},
      {"I will search. {\"name\":\"a\",\"args\":{\"k\":1}}. Done.", "a", {{"k", 1}}},
      {R"({"name":" b "})", "b"},
      {R"({"tool_call":{"tool_name":"a"},"tool_name":"b"})", "a"},
      {R"({"name":"a","args":[1]})", "a", Json::array({1})},
      {R"({"name":"a","args":"text"})", "a", "text"},
      {R"({"name":"a","connector_id":"  "})", "a"},
      {R"({"name":"a","connector_id":" c1 "})", "a", Json::object(), "c1"},
      {R"({"name":"a","connector_id":5})", "a"},
      {"```\n{\"name\":\"a\"}\n```\ntrailing ``` words", "a"},
  };
  for (const PlanCase& c : cases) {
    Result<ToolPlan> plan = parse_tool_plan(c.text);
    // An assertion, not an expectation: the lines below read through the plan, which must hold a
    // value by then.
    ASSERT_TRUE(plan.has_value()) << c.text << ": " << plan.error().report();
    EXPECT_EQ(plan->tool_name, c.tool_name) << c.text;
    EXPECT_EQ(plan->args, c.args) << c.text;
    EXPECT_EQ(plan->connector_id, c.connector_id) << c.text;
    // The parser leaves this field unset for every row, since it reads no call id from the text.
    EXPECT_EQ(plan->tool_call_id, std::nullopt) << c.text;
  }
}

// With two objects in one text, the cut runs from the first "{" to the last "}" and takes in the
// word between them, so the reader refuses it. A blank or null tool_name is still present, so
// "name" is not tried and the plan counts as nameless.
TEST(ToolPlanTest, RefusesWhatIsNoPlan) {
  const std::pair<std::string, std::string> cases[] = {
      {"}{", "tool plan JSON object not found"},
      {"no braces at all", "tool plan JSON object not found"},
      {"", "tool plan JSON object not found"},
      // The opening fence alone swallows the object when it has no line break.
      {"```{\"name\":\"a\"}", "tool plan JSON object not found"},
      {R"({"name":"a"} and {"name":"b"})", "invalid tool plan JSON"},
      {R"({"name":"a","name":"b"})", "invalid tool plan JSON"},
      {R"({"tool_name":"  ","name":"b"})", "tool plan missing tool_name"},
      {R"({"tool_name":null,"name":"b"})", "tool plan missing tool_name"},
      {R"({"tool_call":"a"})", "tool plan missing tool_name"},
      {R"({"args":{}})", "tool plan missing tool_name"},
  };
  for (const auto& [text, want] : cases) {
    Result<ToolPlan> plan = parse_tool_plan(text);
    ASSERT_FALSE(plan.has_value()) << text;
    // Only the outer message is compared; the reader's detail is kept apart in the cause.
    EXPECT_EQ(plan.error().message(), want) << text;
  }
  // The reader's own error travels as the cause.
  Result<ToolPlan> broken = parse_tool_plan("{\"name\": }");
  ASSERT_FALSE(broken.has_value());
  ASSERT_NE(broken.error().cause(), nullptr);
  // Matches just the start of the position, so the test does not depend on the exact column.
  EXPECT_NE(broken.error().cause()->message().find("line 1 column"), std::string::npos)
      << broken.error().cause()->message();
}

}  // namespace
}  // namespace korvend::planner
