/*
 * Produces and checks plans of subagent tasks, and turns finished work into text and decisions for
 * the next step. A plan is either the built-in one or read from a model's answer to the planner
 * request; both go through validate_subagent_plan, which checks ids and dependencies and computes
 * the groups in running order. Handoff packages are then routed by confidence or merged into the
 * message of a later task. The functions share no mutable state and report bad plans as error
 * values.
 */
#include "core/src/subagents/plan.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <utility>

#include "base/src/json_access.hpp"
#include "base/src/json_reader.hpp"
#include "base/src/json_record.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/text.hpp"
#include "core/src/planner/tool_plan.hpp"

namespace korvend::subagents {

using records::AgentTask;
using records::HandoffPackage;
using records::ScopedSubagentPlan;
using records::SubagentGroups;

const std::string_view kSubagentPlannerSystemPrompt =
    "You design scoped subagent task graphs for a standalone Korvend client. Return only JSON. Do "
    "not include connector-private trading, broker, runner, database, market workbench, or "
    "private-service assumptions. The runtime will enforce connector policy; you only plan safe "
    "child tasks.";

namespace {

// The phrase "Available child tools" must match the label that subagent_planner_request puts in
// the message. Groups are not asked for because plan_from_model_answer computes them from the
// tasks.
constexpr char kPlannerInstruction[] =
    "Create a ScopedSubagentPlan JSON object. Required top-level fields: root_goal, tasks, "
    "synthesizer_prompt. Do not provide groups; the runtime recomputes dependency groups. Keep "
    "task ids stable snake_case. Use only tool_name values from Available child tools. Use no "
    "more than 5 tasks.";

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

}  // namespace

// The prompt is formatted first because `role` is moved from further down.
AgentTask new_agent_task(std::string id, std::string role, std::uint8_t parallel_group,
                         std::vector<std::string> depends_on) {
  AgentTask task;
  task.prompt = fmt::format("Run the {} scoped subagent task.", role);
  task.id = std::move(id);
  task.role = std::move(role);
  task.parallel_group = parallel_group;
  task.depends_on = std::move(depends_on);
  return task;
}

// Sorts the tasks into groups of ids, to be run one group after another. Each round collects the
// tasks whose dependencies are done and takes only those with the lowest `parallel_group`. With a
// (group 1), b (group 0) and c (group 0, depends on a), round one finds a and b ready and takes b,
// round two takes a, round three c: [[b], [a], [c]]. An empty list gives no groups.
PlanResult<SubagentGroups> validate_subagent_plan(const std::vector<AgentTask>& tasks) {
  std::set<std::string> ids;
  for (const AgentTask& task : tasks) ids.insert(task.id);
  // A smaller set means that some id occurs twice; the second pass finds the first repeated one
  // for the message. Ids must be unique, since the rounds below track finished tasks by id alone.
  if (ids.size() < tasks.size()) {
    std::set<std::string> seen;
    for (const AgentTask& task : tasks) {
      if (!seen.insert(task.id).second) {
        return fail(fmt::format("duplicate task id {}", task.id));
      }
    }
  }
  for (const AgentTask& task : tasks) {
    if (text::trim(task.id).empty()) return fail("task id must not be empty");
    for (const std::string& dependency : task.depends_on) {
      // Checked before the rounds, where an unknown id would never be done and would be reported
      // as a cycle. A task that depends on itself passes here and ends as a cycle.
      if (!ids.contains(dependency)) {
        return fail(fmt::format("unknown dependency {} for task {}", dependency, task.id));
      }
    }
  }

  SubagentGroups groups;
  std::vector<const AgentTask*> remaining;
  // Points into `tasks`, which stays unchanged for the whole call.
  for (const AgentTask& task : tasks) remaining.push_back(&task);
  std::set<std::string> done;
  while (!remaining.empty()) {
    // An ordered map, so that begin() below is the lowest group number among the ready tasks.
    // Within a bucket the tasks keep their input order.
    std::map<std::uint8_t, std::vector<const AgentTask*>> buckets;
    for (const AgentTask* task : remaining) {
      bool ready = true;
      for (const std::string& dependency : task->depends_on) ready &= done.contains(dependency);
      if (ready) buckets[task->parallel_group].push_back(task);
    }
    // Tasks remain but none can start, so they are in a cycle or wait for one.
    if (buckets.empty()) return fail("cyclic task dependencies");
    std::vector<std::string> group;
    for (const AgentTask* task : buckets.begin()->second) group.push_back(task->id);
    // Marked done only once the group is complete, so no task shares a group with one it depends
    // on. At least one task leaves `remaining` in each round, which ends the loop.
    done.insert(group.begin(), group.end());
    std::erase_if(remaining, [&done](const AgentTask* task) { return done.contains(task->id); });
    groups.push_back(std::move(group));
  }
  return groups;
}

// The built-in plan: two independent tasks in group 0 gather context, then a third that depends on
// both reviews it. The groups come out as [[workspace_context, memory_context],
// [risk_challenger]].
PlanResult<ScopedSubagentPlan> default_subagent_plan(std::string_view goal,
                                                     const std::vector<std::string>& context_refs) {
  AgentTask workspace = new_agent_task("workspace_context", "workspace_analyst", 0, {});
  workspace.prompt = fmt::format("Extract bounded workspace and UI context relevant to: {}", goal);
  workspace.allowed_tools = {"workspace_fetchContextRef"};
  workspace.context_scope = {"workspace_summary"};
  for (const std::string& ref : context_refs) {
    workspace.context_scope.push_back(fmt::format("context_ref:{}", ref));
  }
  workspace.context_budget_tokens = 12000;
  workspace.execution_class = records::ToolOwnershipClass::kFrontendLocal;

  AgentTask memory = new_agent_task("memory_context", "memory_researcher", 0, {});
  memory.prompt = fmt::format("Search local product memory relevant to: {}", goal);
  memory.allowed_tools = {"memory_search"};
  memory.context_scope = {"memory_pack"};

  // The ids here and in `context_scope` below must follow any renaming of the two tasks above; a
  // stale dependency fails validation.
  AgentTask risk = new_agent_task("risk_challenger", "risk_challenger", 1,
                                  {"workspace_context", "memory_context"});
  risk.prompt =
      "Review workspace_context and memory_context for conflicts, missing evidence, and unsafe "
      "assumptions.";
  risk.context_scope = {"handoff:workspace_context", "handoff:memory_context"};
  risk.context_budget_tokens = 6000;

  std::vector<AgentTask> tasks = {std::move(workspace), std::move(memory), std::move(risk)};
  PlanResult<SubagentGroups> groups = validate_subagent_plan(tasks);
  if (!groups) return std::unexpected(std::move(groups.error()));
  return ScopedSubagentPlan{trimmed(goal), std::move(tasks), std::move(*groups),
                            kDefaultSynthesizerPrompt};
}

PlannerRequest subagent_planner_request(std::string_view goal,
                                        const std::vector<std::string>& context_refs,
                                        const std::vector<records::Capability>& child_tools) {
  // Made an array explicitly, so that an empty tool list is sent as [] and not as null.
  nlohmann::json tools = nlohmann::json::array();
  for (const records::Capability& tool : child_tools) {
    tools.push_back({{"tool_name", tool.tool_name},
                     {"connector_id", tool.connector_id},
                     {"description", tool.description},
                     {"execution_class", json::enum_name(tool.execution_class)},
                     {"risk", json::enum_name(tool.risk)},
                     {"execution_policy", json::enum_name(tool.execution_policy)}});
  }
  // A sample task rather than a formal schema: each value shows the expected type or describes the
  // text to put there.
  nlohmann::json task_schema = {
      {"id", "snake_case id"},
      {"role", "short role name"},
      {"prompt", "specific task instruction"},
      {"allowed_tools", nlohmann::json::array({"tool_name"})},
      {"context_scope", nlohmann::json::array({"workspace_summary", "context_ref:<id>",
                                               "memory_pack", "handoff:<task_id>"})},
      {"depends_on", nlohmann::json::array({"prior_task_id"})},
      {"parallel_group", 0},
      {"context_budget_tokens", 8000},
      {"execution_class", "connector_owned | frontend_local | gateway_owned"}};
  nlohmann::json user = {{"instruction", kPlannerInstruction},
                         {"goal", goal},
                         {"context_refs", context_refs},
                         {"available_child_tools_label", "Available child tools"},
                         {"available_child_tools", std::move(tools)},
                         {"task_schema", std::move(task_schema)}};
  return PlannerRequest{std::string(kSubagentPlannerSystemPrompt), json::compact(user)};
}

// Turns a model's answer into a checked plan. Fails when no JSON object is found, it does not
// parse or has the wrong shape, there are no tasks, validation fails, or no goal is left.
PlanResult<ScopedSubagentPlan> plan_from_model_answer(std::string_view answer,
                                                      std::string_view goal) {
  std::string_view text = planner::strip_fence(text::trim(answer));
  // Cuts from the first `{` to the last `}`, so prose around the object is dropped: `Here:
  // {"tasks":[]} done` leaves `{"tasks":[]}`. The order check refuses an answer like `} {`.
  std::size_t open = text.find('{');
  std::size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return fail("subagent plan JSON object not found");
  }
  json::ReadResult<nlohmann::json> parsed = json::parse(text.substr(open, close - open + 1));
  if (!parsed) {
    return fail(fmt::format("invalid subagent plan JSON: {}", parsed.error().text()));
  }
  // Accepts the plan either bare or wrapped in a `plan` member. The reference points into
  // `parsed`, which must outlive it.
  const nlohmann::json& value =
      parsed->is_object() && parsed->contains("plan") ? parsed->at("plan") : *parsed;
  json::ReadResult<records::RawScopedSubagentPlan> raw =
      json::from_value<records::RawScopedSubagentPlan>(value);
  if (!raw) {
    return fail(fmt::format("invalid subagent plan shape: {}", raw.error().text()));
  }
  // A missing `tasks` is treated like an empty one, so both get the same error.
  std::vector<AgentTask> tasks = raw->tasks.value_or(std::vector<AgentTask>{});
  if (tasks.empty()) return fail("subagent plan must include at least one task");
  PlanResult<SubagentGroups> groups = validate_subagent_plan(tasks);
  if (!groups) return std::unexpected(std::move(groups.error()));
  // A missing or blank goal in the answer gives way to the caller's; the error below needs both to
  // be blank.
  std::string root_goal =
      json::non_blank_trimmed(raw->root_goal ? &*raw->root_goal : nullptr).value_or(trimmed(goal));
  if (root_goal.empty()) return fail("subagent plan root_goal is required");
  std::string synthesizer =
      json::non_blank_trimmed(raw->synthesizer_prompt ? &*raw->synthesizer_prompt : nullptr)
          .value_or(std::string(kDefaultSynthesizerPrompt));
  return ScopedSubagentPlan{std::move(root_goal), std::move(tasks), std::move(*groups),
                            std::move(synthesizer)};
}

// Both bounds are inclusive. With 0.7 and 0.45, a confidence of 0.7 proceeds, 0.5 goes to human
// review and 0.3 is rejected. NaN fails both comparisons and so is rejected. The messages round to
// two places, the comparisons do not.
RoutingDecision route_handoff_by_confidence(const HandoffPackage& package,
                                            const RoutingThresholds& thresholds) {
  double confidence = package.confidence;
  if (confidence >= thresholds.auto_proceed_above) return {RoutingDecision::Kind::kProceed, {}};
  if (confidence >= thresholds.escalate_below) {
    return {RoutingDecision::Kind::kHumanReview,
            fmt::format("confidence {:.2f} is below auto-proceed threshold {:.2f} \u2014 human "
                        "review required",
                        confidence, thresholds.auto_proceed_above)};
  }
  return {RoutingDecision::Kind::kReject,
          fmt::format("confidence {:.2f} is below escalation floor {:.2f} \u2014 rejected",
                      confidence, thresholds.escalate_below)};
}

// One line per package, followed by its evidence marked "- " and its open questions marked "? ".
// Every line ends in a newline; no packages give an empty string.
std::string merge_handoff_context(const std::vector<HandoffPackage>& handoffs) {
  std::string merged;
  for (const HandoffPackage& package : handoffs) {
    merged += fmt::format("{}: {} (confidence={:.2f})\n", package.task_id, package.summary,
                          static_cast<double>(package.confidence));
    for (const std::string& evidence : package.evidence) merged += fmt::format("- {}\n", evidence);
    for (const std::string& question : package.open_questions) {
      merged += fmt::format("? {}\n", question);
    }
  }
  return merged;
}

std::string scoped_task_message(const AgentTask& task, std::string_view root_goal,
                                const std::vector<HandoffPackage>& inherited) {
  std::string message =
      fmt::format("Task {} ({}): {}\nGoal: {}", task.id, task.role, task.prompt, root_goal);
  if (!task.context_scope.empty()) {
    message += fmt::format("\nContext scope: {}", fmt::join(task.context_scope, ", "));
  }
  if (!inherited.empty()) {
    std::string merged = merge_handoff_context(inherited);
    // Drops the newline that closes the merged text, so the message does not end in one.
    if (merged.ends_with('\n')) merged.pop_back();
    message += "\nHandoffs from earlier tasks:\n" + merged;
  }
  return message;
}

}  // namespace korvend::subagents
