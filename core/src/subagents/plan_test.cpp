/*
 * Pins down the observable behaviour of the subagent plan functions: grouping, the default plan,
 * the planner prompts, reading a model's answer, the confidence gate and the handoff text. The
 * functions are called directly with small literal inputs, and no fixture or state is shared
 * between tests. Where there are many variants, a table of named cases runs through one loop, and
 * the case label is streamed into the failure message. Expected failures are written as results
 * too, so error wording is part of what is checked.
 */
#include "core/src/subagents/plan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <expected>
#include <limits>
#include <string>
#include <vector>

#include "base/src/json_reader.hpp"

namespace korvend::subagents {
namespace {

using records::AgentTask;
using records::HandoffPackage;
using records::SubagentGroups;

// Dependencies come before the group here, the reverse of new_agent_task, because most cases set
// only dependencies.
AgentTask task(std::string id, std::vector<std::string> depends_on = {}, std::uint8_t group = 0) {
  return new_agent_task(std::move(id), "role", group, std::move(depends_on));
}

TEST(ValidateSubagentPlanTest, GroupsAndErrors) {
  struct Case {
    const char* name;
    std::vector<AgentTask> tasks;
    // Holds either the groups or a fail(...) value, so good and bad plans share one table.
    PlanResult<SubagentGroups> expected;
  };
  // In "mixed buckets", a, mid and late are all ready at first, and group 0 is lowest, so a runs
  // alone. That makes b ready, also in group 0, so it goes before mid (1) and late (2). The two
  // "blank ids" rows fix the order of checks: a repeated blank id is reported as a duplicate, not
  // as empty.
  std::vector<Case> cases = {
      {"layers",
       {task("a"), task("b", {"a"}), task("c", {"a"})},
       SubagentGroups{{"a"}, {"b", "c"}}},
      {"empty plan", {}, SubagentGroups{}},
      // Ready tasks of a higher parallel group wait for a later pass.
      {"mixed buckets",
       {task("late", {}, 2), task("a", {}, 0), task("b", {"a"}, 0), task("mid", {}, 1)},
       SubagentGroups{{"a"}, {"b"}, {"mid"}, {"late"}}},
      {"cycle", {task("a", {"b"}), task("b", {"a"})}, fail("cyclic task dependencies")},
      {"self dependency", {task("a", {"a"})}, fail("cyclic task dependencies")},
      {"duplicate before unknown dependency",
       {task("x"), task("x"), task("y", {"nope"})},
       fail("duplicate task id x")},
      {"unknown dependency",
       {task("a"), task("b", {"zz"})},
       fail("unknown dependency zz for task b")},
      {"blank id", {task("  "), task("b")}, fail("task id must not be empty")},
      {"two blank ids", {task("  "), task("  ")}, fail("duplicate task id   ")},
  };
  // Errors compare by their message.
  auto as_text =
      [](const PlanResult<SubagentGroups>& r) -> std::expected<SubagentGroups, std::string> {
    // Both sides become std::expected with a string error, which gives EXPECT_EQ a plain equality
    // over value or message.
    if (r) return *r;
    return std::unexpected(r.error().message());
  };
  for (const Case& c : cases) {
    EXPECT_EQ(as_text(validate_subagent_plan(c.tasks)), as_text(c.expected)) << c.name;
  }
}

TEST(DefaultSubagentPlanTest, ThreeTasksInTwoGroups) {
  // The blanks around the goal matter: root_goal must come back trimmed, while the task prompt
  // below keeps the goal exactly as passed.
  auto plan = default_subagent_plan("  check BTC  ", {"r1", "r2"});
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->root_goal, "check BTC");
  EXPECT_EQ(plan->groups,
            (SubagentGroups{{"workspace_context", "memory_context"}, {"risk_challenger"}}));
  // Fatal on mismatch, since the lines below index tasks 0 to 2.
  ASSERT_EQ(plan->tasks.size(), 3u);
  const AgentTask& workspace = plan->tasks[0];
  EXPECT_EQ(workspace.prompt,
            "Extract bounded workspace and UI context relevant to:   check BTC  ");
  EXPECT_EQ(workspace.context_scope,
            (std::vector<std::string>{"workspace_summary", "context_ref:r1", "context_ref:r2"}));
  EXPECT_EQ(workspace.context_budget_tokens, 12000u);
  EXPECT_EQ(workspace.execution_class, records::ToolOwnershipClass::kFrontendLocal);
  EXPECT_EQ(plan->tasks[1].allowed_tools, std::vector<std::string>{"memory_search"});
  EXPECT_TRUE(plan->tasks[2].allowed_tools.empty());
  EXPECT_EQ(plan->tasks[2].context_budget_tokens, 6000u);
  EXPECT_EQ(plan->synthesizer_prompt, kDefaultSynthesizerPrompt);
}

TEST(SubagentPlannerRequestTest, CompactSortedPayload) {
  // Only three members are set; the execution class, policy and risk in the expected JSON come
  // from the defaults of Capability.
  records::Capability tool;
  tool.tool_name = "memory_search";
  tool.connector_id = "builtin";
  tool.description = "d";
  PlannerRequest request = subagent_planner_request("g", {"r"}, {tool});
  EXPECT_TRUE(request.system_prompt.starts_with("You design scoped subagent task graphs"));
  EXPECT_TRUE(request.system_prompt.ends_with("you only plan safe child tasks."));
  // The comparison stops inside the instruction text, so the key order and compact form are fixed
  // up to there and the later wording is not.
  EXPECT_TRUE(request.user_prompt.starts_with(
      R"({"available_child_tools":[{"connector_id":"builtin","description":"d",)"
      R"("execution_class":"gateway_owned","execution_policy":"auto","risk":"read",)"
      R"("tool_name":"memory_search"}],"available_child_tools_label":"Available child tools",)"
      R"("context_refs":["r"],"goal":"g","instruction":"Create a ScopedSubagentPlan)"))
      << request.user_prompt;
  EXPECT_NE(request.user_prompt.find(R"("allowed_tools":["tool_name"])"), std::string::npos);
  EXPECT_NE(request.user_prompt.find(R"("depends_on":["prior_task_id"])"), std::string::npos);
}

TEST(PlanFromModelAnswerTest, ReadsAnswers) {
  // The groups name "zz", which is no task, yet the cases expect {{"a"}}: groups must be computed
  // from the tasks, not taken from the answer.
  const std::string object =
      R"({"root_goal":"  rg ","tasks":[{"id":"a","role":"r","prompt":" p "}],"groups":[["zz"]]})";
  struct Case {
    const char* name;
    std::string answer;
    PlanResult<std::string> root_goal;  // the plan's root goal or the error
  };
  std::vector<Case> cases = {
      {"fenced", "```json\n" + object + "\n```", "rg"},
      {"prose around", "Here it is: " + object + " hope it helps", "rg"},
      {"plan member", R"({"plan":)" + object + "}", "rg"},
      {"no root goal", R"({"tasks":[{"id":"a","role":"r","prompt":"p"}]})", "goal"},
      {"no braces", "nothing here", fail("subagent plan JSON object not found")},
      {"no closing brace", "{\"tasks\":[", fail("subagent plan JSON object not found")},
      {"close before open", "} {", fail("subagent plan JSON object not found")},
      {"no tasks", R"({"root_goal":"x"})", fail("subagent plan must include at least one task")},
      {"blank goals", R"({"root_goal":" ","tasks":[{"id":"a","role":"r","prompt":"p"}]})",
       fail("subagent plan root_goal is required")},
      {"cycle", R"({"tasks":[{"id":"a","role":"r","prompt":"p","depends_on":["a"]}]})",
       fail("cyclic task dependencies")},
  };
  for (const Case& c : cases) {
    // The caller's goal stands in when the answer has no root goal, so the error needs both to be
    // blank. The padded "  goal " elsewhere shows that the fallback is trimmed as well.
    std::string goal = std::string(c.name) == "blank goals" ? "   " : "  goal ";
    auto plan = plan_from_model_answer(c.answer, goal);
    if (c.root_goal) {
      ASSERT_TRUE(plan) << c.name << ": " << plan.error().message();
      EXPECT_EQ(plan->root_goal, *c.root_goal) << c.name;
      EXPECT_EQ(plan->groups, (SubagentGroups{{"a"}})) << c.name;
      EXPECT_EQ(plan->synthesizer_prompt, kDefaultSynthesizerPrompt) << c.name;
    } else {
      ASSERT_FALSE(plan) << c.name;
      EXPECT_EQ(plan.error().message(), c.root_goal.error().message()) << c.name;
    }
  }
  // Tasks are kept as read; a blank synthesizer prompt takes the default.
  auto plan = plan_from_model_answer(
      R"({"tasks":[{"id":"a","role":"r","prompt":" p "}],"synthesizer_prompt":" s "})", "g");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->tasks[0].prompt, " p ");
  EXPECT_EQ(plan->synthesizer_prompt, "s");

  // Both braces are present, so the object is found and the failure comes from parsing it. Only
  // the prefix is compared, leaving the parser's detail free to change.
  auto bad_json = plan_from_model_answer("{oops}", "g");
  ASSERT_FALSE(bad_json);
  EXPECT_TRUE(bad_json.error().message().starts_with("invalid subagent plan JSON: "))
      << bad_json.error().message();
  // Valid JSON whose task lacks role and prompt, so it fails one step later, with a different
  // prefix.
  auto bad_shape = plan_from_model_answer(R"({"tasks":[{"id":"a"}]})", "g");
  ASSERT_FALSE(bad_shape);
  EXPECT_TRUE(bad_shape.error().message().starts_with("invalid subagent plan shape: "))
      << bad_shape.error().message();
}

TEST(RouteHandoffByConfidenceTest, Gate) {
  using Kind = RoutingDecision::Kind;
  struct Case {
    double confidence;
    Kind kind;
    std::string reason;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 0.70 and 0.45 sit exactly on the thresholds and must take the milder outcome. Every ordered
  // comparison with NaN is false, so the gate must be written so that NaN falls through to
  // rejection.
  std::vector<Case> cases = {
      {0.70, Kind::kProceed, ""},
      {1.0, Kind::kProceed, ""},
      {0.5, Kind::kHumanReview,
       "confidence 0.50 is below auto-proceed threshold 0.70 \u2014 human review required"},
      {0.45, Kind::kHumanReview,
       "confidence 0.45 is below auto-proceed threshold 0.70 \u2014 human review required"},
      {0.2, Kind::kReject, "confidence 0.20 is below escalation floor 0.45 \u2014 rejected"},
      {nan, Kind::kReject, "confidence nan is below escalation floor 0.45 \u2014 rejected"},
  };
  for (const Case& c : cases) {
    // Positional initialisation: reordering the members of HandoffPackage would break this line
    // and the list in the merge test.
    HandoffPackage package{"t", "s", {}, {}, {}, c.confidence, nullptr};
    RoutingDecision decision = route_handoff_by_confidence(package, RoutingThresholds{0.7, 0.45});
    EXPECT_EQ(decision.kind, c.kind) << c.confidence;
    EXPECT_EQ(decision.reason, c.reason) << c.confidence;
  }
}

TEST(MergeHandoffContextTest, Lines) {
  EXPECT_EQ(merge_handoff_context({}), "");
  // The second package has no evidence or questions and so gives a single line. The double nearest
  // to 0.555 lies slightly above it, hence 0.56 at two decimals.
  std::vector<HandoffPackage> handoffs = {
      {"t", "s", {"e1"}, {"q1"}, {}, 0.8, nullptr},
      {"u", "v", {}, {}, {}, 0.555, nullptr},
  };
  EXPECT_EQ(merge_handoff_context(handoffs),
            "t: s (confidence=0.80)\n- e1\n? q1\nu: v (confidence=0.56)\n");
}

}  // namespace
}  // namespace korvend::subagents
