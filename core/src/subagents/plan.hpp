// Scoped subagent plans: the tasks of a goal split into dependency groups,
// the deterministic default plan, the planning call's prompts and the reading
// of a model's plan, the confidence gate a handoff passes and the merge of
// all handoffs into one text.
//
// Pure functions over plain values; none blocks or keeps state. Failures are
// Errors with one message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/records/agent_task.hpp"
#include "core/src/records/capability.hpp"
#include "core/src/records/subagent_run.hpp"

namespace korvend::subagents {

inline constexpr char kDefaultSynthesizerPrompt[] =
    "Synthesize all HandoffPackage outputs; cite evidence, preserve conflicts, and do not invent "
    "missing data.";

extern const std::string_view kSubagentPlannerSystemPrompt;

template <class T>
using PlanResult = Result<T>;

// A task with the prompt "Run the <role> scoped subagent task." and every
// other member at its default.
records::AgentTask new_agent_task(std::string id, std::string role, std::uint8_t parallel_group,
                                  std::vector<std::string> depends_on);

// The dependency groups of the tasks, in execution order. Each pass takes
// the ready tasks of the lowest `parallel_group`; ready tasks of other groups
// wait for a later pass, so every task lands in exactly one group.
PlanResult<records::SubagentGroups> validate_subagent_plan(
    const std::vector<records::AgentTask>& tasks);

// The three-task plan used without a model plan: workspace_context and
// memory_context, then risk_challenger over both handoffs.
PlanResult<records::ScopedSubagentPlan> default_subagent_plan(
    std::string_view goal, const std::vector<std::string>& context_refs);

struct PlannerRequest {
  std::string system_prompt;
  std::string user_prompt;  // compact JSON, keys sorted
};
PlannerRequest subagent_planner_request(std::string_view goal,
                                        const std::vector<std::string>& context_refs,
                                        const std::vector<records::Capability>& child_tools);

// The validated plan of a model's answer: the object between the first "{"
// and the last "}" (inside a code fence when the answer is fenced), or its
// `plan` member when it has one.
PlanResult<records::ScopedSubagentPlan> plan_from_model_answer(std::string_view answer,
                                                               std::string_view goal);

struct RoutingThresholds {
  double auto_proceed_above = 0.7;
  double escalate_below = 0.45;
};

struct RoutingDecision {
  enum class Kind { kProceed, kHumanReview, kReject };
  Kind kind = Kind::kProceed;
  std::string reason;  // empty for kProceed
};

// Proceeds at or above `auto_proceed_above`, asks for human review at or
// above `escalate_below`, rejects below it (and a NaN confidence).
RoutingDecision route_handoff_by_confidence(const records::HandoffPackage& package,
                                            const RoutingThresholds& thresholds);

// One "task_id: summary (confidence=0.80)" line per package, followed by a
// "- evidence" line per evidence entry and a "? question" line per open
// question.
std::string merge_handoff_context(const std::vector<records::HandoffPackage>& handoffs);

// The first message of a task's child session: what the task is and what it
// starts from, as lines of text:
//   Task <id> (<role>): <prompt>
//   Goal: <root goal>
//   Context scope: <entries joined by ", ">
//   Handoffs from earlier tasks:
//   <merge_handoff_context of `inherited`>
// The scope line is left out when the task has no entries, the handoff
// lines when nothing was inherited.
std::string scoped_task_message(const records::AgentTask& task, std::string_view root_goal,
                                const std::vector<records::HandoffPackage>& inherited);

}  // namespace korvend::subagents
