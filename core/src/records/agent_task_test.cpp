/*
 * Checks how agent tasks and raw subagent plans are read, and the exact text a task is written as.
 * Tasks are read from text, where errors carry a line and column, while plans are read from values
 * already parsed, where errors carry only a message and a path. The written form is compared as a
 * whole string, so key order, omitted keys and number format all count.
 */
#include "core/src/records/agent_task.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/src/json_writer.hpp"
#include "core/src/records/read_cases.hpp"

namespace korvend::records {
namespace {

using testing::expect_read_failures;

// Object keys stand in sorted order, not as default_handoff_schema lists them, because
// nlohmann::json sorts them. Arrays keep their order, so required still begins with summary.
const char kDefaultSchema[] =
    R"({"additionalProperties":true,"properties":{"confidence":{"maximum":1.0,"minimum":0.0,)"
    R"("type":"number"},"evidence":{"items":{"type":"string"},"type":"array"},)"
    R"("open_questions":{"items":{"type":"string"},"type":"array"},)"
    R"("summary":{"type":"string"}},"required":["summary","evidence","confidence"],)"
    R"("type":"object"})";

TEST(AgentTaskTest, MinimalTaskTakesDefaultsAndWritesTenKeys) {
  auto task = json::read<AgentTask>(R"({"id":"t1","role":"analyst","prompt":"Look"})");
  ASSERT_TRUE(task) << task.error().text();
  EXPECT_TRUE(task->allowed_tools.empty());
  EXPECT_EQ(task->parallel_group, 0);
  EXPECT_EQ(task->context_budget_tokens, 8000u);
  EXPECT_EQ(task->max_cost_usd, std::nullopt);
  EXPECT_EQ(task->max_iterations, std::nullopt);
  EXPECT_EQ(task->handoff_schema, default_handoff_schema());
  EXPECT_EQ(task->execution_class, ToolOwnershipClass::kConnectorOwned);

  // Of the fourteen fields, the four optional ones are none and are left out, which leaves ten
  // keys. Empty lists and the zero parallel_group are still written.
  EXPECT_EQ(json::compact(json::to_ordered(*task)),
            std::string(R"({"id":"t1","role":"analyst","prompt":"Look","allowed_tools":[],)"
                        R"("context_scope":[],"depends_on":[],"parallel_group":0,)"
                        R"("context_budget_tokens":8000,"handoff_schema":)") +
                kDefaultSchema + R"(,"execution_class":"connector_owned"})");
}

TEST(AgentTaskTest, FullTaskWritesEveryKeyInDeclarationOrder) {
  // The known keys come in exactly the reverse of declaration order, so a writer that followed the
  // input would not match the text below. The unknown "extra" is skipped.
  auto task = json::read<AgentTask>(
      R"({"execution_class":"gateway_owned","handoff_schema":{"type":"object","b":1,"a":2},)"
      R"("max_iterations":4,"memory_namespace":"ns","model_override":"fast",)"
      R"("max_cost_usd":1,"context_budget_tokens":100,"parallel_group":255,)"
      R"("depends_on":["t0"],"context_scope":["workspace_summary","handoff:t0"],)"
      R"("allowed_tools":["quote"],"prompt":"p","role":"r","id":"t1","extra":[1]})");
  ASSERT_TRUE(task) << task.error().text();
  // 255 is the largest value the uint8_t field holds.
  EXPECT_EQ(task->parallel_group, 255);
  // An integer is accepted for a double and written back as 1.0. The reverse does not hold:
  // ReadingErrors has 2.0 refused for parallel_group.
  EXPECT_EQ(task->max_cost_usd, 1.0);
  // The schema is a dynamic value: its keys come out sorted.
  EXPECT_EQ(json::compact(json::to_ordered(*task)),
            R"({"id":"t1","role":"r","prompt":"p","allowed_tools":["quote"],)"
            R"("context_scope":["workspace_summary","handoff:t0"],"depends_on":["t0"],)"
            R"("parallel_group":255,"context_budget_tokens":100,"max_cost_usd":1.0,)"
            R"("model_override":"fast","memory_namespace":"ns","max_iterations":4,)"
            R"("handoff_schema":{"a":2,"b":1,"type":"object"},"execution_class":"gateway_owned"})");
}

TEST(AgentTaskTest, NullsMeanNoneButANullSchemaStaysNull) {
  auto task = json::read<AgentTask>(
      R"({"id":"t","role":"r","prompt":"p","max_cost_usd":null,"model_override":null,)"
      R"("memory_namespace":null,"max_iterations":null,"handoff_schema":null})");
  ASSERT_TRUE(task) << task.error().text();
  EXPECT_EQ(task->model_override, std::nullopt);
  // handoff_schema is itself a JSON value and can hold null, so the null replaces the default and
  // is written out. The other four nulls become none, and their keys disappear from the text.
  EXPECT_TRUE(task->handoff_schema.is_null());
  EXPECT_EQ(json::compact(json::to_ordered(*task)),
            R"({"id":"t","role":"r","prompt":"p","allowed_tools":[],"context_scope":[],)"
            R"("depends_on":[],"parallel_group":0,"context_budget_tokens":8000,)"
            R"("handoff_schema":null,"execution_class":"connector_owned"})");
}

TEST(AgentTaskTest, ReadingErrors) {
  // Several rows lack id, role and prompt, yet expect the error of the bad value: it is reported
  // as soon as it is read, before missing fields are looked for at the closing brace. The input
  // 1e0 shows that the form of a number decides, not its value; it counts as floating point and is
  // reported as 1.0.
  expect_read_failures<AgentTask>({
      {R"({"id":"t","prompt":"p"})", "missing field `role` at line 1 column 23", ""},
      {R"({})", "missing field `id` at line 1 column 2", ""},
      {R"(["t","r"])",
       "invalid length 2, expected struct AgentTask with 14 elements at line 1 "
       "column 9",
       ""},
      {R"({"parallel_group":256})", "invalid value: integer `256`, expected u8 at line 1 column 21",
       "parallel_group"},
      {R"({"parallel_group":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 20",
       "parallel_group"},
      {R"({"parallel_group":2.0})",
       "invalid type: floating point `2.0`, expected u8 at line 1 column 21", "parallel_group"},
      {R"({"parallel_group":1e0})",
       "invalid type: floating point `1.0`, expected u8 at line 1 column 21", "parallel_group"},
      {R"({"parallel_group":null})", "invalid type: null, expected u8 at line 1 column 22",
       "parallel_group"},
      {R"({"context_budget_tokens":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 35",
       "context_budget_tokens"},
      {R"({"execution_class":"owned"})",
       "unknown variant `owned`, expected one of `gateway_owned`, `connector_owned`, "
       "`frontend_local`, `untrusted_exec_denied` at line 1 column 26",
       "execution_class"},
      {R"({"allowed_tools":"quote"})",
       "invalid type: string \"quote\", expected a sequence at line 1 column 24", "allowed_tools"},
  });
}

TEST(AgentTaskTest, RawPlanReadsFromAValue) {
  auto empty = json::from_value<RawScopedSubagentPlan>(nlohmann::json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, RawScopedSubagentPlan{});

  // A braced list of pairs that each start with a string becomes a JSON object, here with three
  // null members. They must read the same as the missing keys above.
  auto nulls = json::from_value<RawScopedSubagentPlan>(
      nlohmann::json{{"root_goal", nullptr}, {"tasks", nullptr}, {"synthesizer_prompt", nullptr}});
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, RawScopedSubagentPlan{});

  auto plan = json::from_value<RawScopedSubagentPlan>(nlohmann::json::parse(
      R"({"root_goal":"g","tasks":[{"id":"a","role":"r","prompt":"p"},["b","r","p",[],[],["a"],1]],)"
      R"("synthesizer_prompt":"s","notes":"x"})"));
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_TRUE(plan->tasks);
  ASSERT_EQ(plan->tasks->size(), 2u);
  // The second task is an array of seven values in field order: the sixth is depends_on and the
  // seventh parallel_group. The seven fields after them take their defaults, including the handoff
  // schema.
  EXPECT_EQ((*plan->tasks)[1].depends_on, std::vector<std::string>{"a"});
  EXPECT_EQ((*plan->tasks)[1].parallel_group, 1);
  EXPECT_EQ((*plan->tasks)[1].handoff_schema, default_handoff_schema());

  // One bad task fails the whole plan.
  auto bad = json::from_value<RawScopedSubagentPlan>(nlohmann::json::parse(
      R"({"root_goal":"g","tasks":[{"id":"a","role":"r","prompt":"p"},{"id":"b","prompt":"p"}]})"));
  ASSERT_FALSE(bad);
  // The message has no line or column because the plan was read from a parsed value; the path
  // tells which task failed, counted from zero.
  EXPECT_EQ(bad.error().text(), "missing field `role`");
  EXPECT_EQ(bad.error().path(), "tasks[1]");
}

}  // namespace
}  // namespace korvend::records
