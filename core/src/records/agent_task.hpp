// The tasks of a scoped subagent plan and the raw plan a model answers with.
//
// AgentTask is read from a model's answer or a journal line and written
// directly (declaration order) inside journal lines: the optional members are
// left out when none, the other ten keys are always written. The raw plan is
// only read; whether it is usable is the subagent runtime's test.
//
// Plain values owned by their holder.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/src/json_record.hpp"
#include "core/src/records/wire_enums.hpp"

namespace korvend::records {

// The JSON Schema a task's handoff must satisfy when the task names none:
// an object with `summary`, `evidence` and `confidence` required. A new value
// on each call.
nlohmann::json default_handoff_schema();

struct AgentTask {
  std::string id;
  std::string role;
  std::string prompt;
  std::vector<std::string> allowed_tools;
  // "workspace_summary", "context_ref:<id>", "memory_pack", "handoff:<task_id>"
  std::vector<std::string> context_scope;
  std::vector<std::string> depends_on;
  std::uint8_t parallel_group = 0;
  std::uint32_t context_budget_tokens = 8000;
  std::optional<double> max_cost_usd;
  std::optional<std::string> model_override;
  std::optional<std::string> memory_namespace;
  std::optional<std::uint32_t> max_iterations;
  // Only an absent key gives the default schema; a present null stays null.
  nlohmann::json handoff_schema = default_handoff_schema();
  ToolOwnershipClass execution_class = ToolOwnershipClass::kConnectorOwned;

  bool operator==(const AgentTask&) const = default;
};
constexpr auto json_record(json::Tag<AgentTask>) {
  using T = AgentTask;
  return json::record<T>("AgentTask", json::required("id", &T::id),
                         json::required("role", &T::role), json::required("prompt", &T::prompt),
                         json::defaulted("allowed_tools", &T::allowed_tools),
                         json::defaulted("context_scope", &T::context_scope),
                         json::defaulted("depends_on", &T::depends_on),
                         json::defaulted("parallel_group", &T::parallel_group),
                         json::defaulted("context_budget_tokens", &T::context_budget_tokens),
                         json::defaulted("max_cost_usd", &T::max_cost_usd).omit_when_none(),
                         json::defaulted("model_override", &T::model_override).omit_when_none(),
                         json::defaulted("memory_namespace", &T::memory_namespace).omit_when_none(),
                         json::defaulted("max_iterations", &T::max_iterations).omit_when_none(),
                         json::defaulted("handoff_schema", &T::handoff_schema),
                         json::defaulted("execution_class", &T::execution_class));
}

// A subagent plan exactly as the model answered it; every member may be
// absent or null.
struct RawScopedSubagentPlan {
  std::optional<std::string> root_goal;
  std::optional<std::vector<AgentTask>> tasks;
  std::optional<std::string> synthesizer_prompt;

  bool operator==(const RawScopedSubagentPlan&) const = default;
};
constexpr auto json_record(json::Tag<RawScopedSubagentPlan>) {
  using P = RawScopedSubagentPlan;
  return json::record<P>("RawScopedSubagentPlan", json::defaulted("root_goal", &P::root_goal),
                         json::defaulted("tasks", &P::tasks),
                         json::defaulted("synthesizer_prompt", &P::synthesizer_prompt));
}

}  // namespace korvend::records
