// The records of a scoped subagent run: the handoff package a task passes
// on, the execution events, the validated plan, the run report, and the run
// record kept in `subagent_runs.jsonl` and shown by the subagent routes.
//
// Journal lines keep declaration order; route answers are dynamic values
// with sorted keys. Both leave out the same keys. An event is one object
// whose `type` names its kind (written first in a journal line) beside the
// kind's own keys. Plain values; pure functions.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/src/json_record.hpp"
#include "core/src/records/agent_task.hpp"
#include "core/src/records/float_or_null.hpp"

namespace korvend::records {

enum class SubagentRunStatus { kCompleted, kFailed, kCancelled };
constexpr auto json_enum(json::Tag<SubagentRunStatus>) {
  return json::enum_names<SubagentRunStatus>("completed", "failed", "cancelled");
}

struct HandoffPackage {
  std::string task_id{};
  std::string summary{};
  std::vector<std::string> evidence{};
  std::vector<std::string> open_questions{};
  std::optional<std::uint64_t> token_usage{};  // one token count
  FloatOrNull confidence{};                    // 0 to 1 by convention
  nlohmann::json meta_json{};

  bool operator==(const HandoffPackage&) const = default;
};
constexpr auto json_record(json::Tag<HandoffPackage>) {
  using H = HandoffPackage;
  return json::record<H>("HandoffPackage", json::required("task_id", &H::task_id),
                         json::required("summary", &H::summary),
                         json::defaulted("evidence", &H::evidence),
                         json::defaulted("open_questions", &H::open_questions),
                         json::defaulted("token_usage", &H::token_usage).omit_when_none(),
                         json::required("confidence", &H::confidence),
                         json::defaulted("meta_json", &H::meta_json).omit_when_none());
}

struct SubagentGroupStarted {
  std::uint64_t group_index = 0;
  std::vector<std::string> task_ids{};

  bool operator==(const SubagentGroupStarted&) const = default;
};
constexpr auto json_record(json::Tag<SubagentGroupStarted>) {
  using G = SubagentGroupStarted;
  return json::record<G>("ScopedSubagentExecutionEvent::GroupStarted",
                         json::required("group_index", &G::group_index),
                         json::required("task_ids", &G::task_ids));
}

struct SubagentHandoff {
  std::uint64_t group_index = 0;
  HandoffPackage package{};

  bool operator==(const SubagentHandoff&) const = default;
};
constexpr auto json_record(json::Tag<SubagentHandoff>) {
  using H = SubagentHandoff;
  return json::record<H>("ScopedSubagentExecutionEvent::Handoff",
                         json::required("group_index", &H::group_index),
                         json::required("package", &H::package));
}

struct SubagentEscalateToHuman {
  std::uint64_t group_index = 0;
  HandoffPackage package{};
  std::string reason{};

  bool operator==(const SubagentEscalateToHuman&) const = default;
};
constexpr auto json_record(json::Tag<SubagentEscalateToHuman>) {
  using E = SubagentEscalateToHuman;
  return json::record<E>("ScopedSubagentExecutionEvent::EscalateToHuman",
                         json::required("group_index", &E::group_index),
                         json::required("package", &E::package),
                         json::required("reason", &E::reason));
}

// Tag member `type`: "group_started", "handoff" or "escalate_to_human".
using ScopedSubagentExecutionEvent =
    std::variant<SubagentGroupStarted, SubagentHandoff, SubagentEscalateToHuman>;
constexpr auto json_union(json::Tag<ScopedSubagentExecutionEvent>) {
  return json::tagged_union<ScopedSubagentExecutionEvent>(
      "ScopedSubagentExecutionEvent", "type", "group_started", "handoff", "escalate_to_human");
}

using SubagentGroups = std::vector<std::vector<std::string>>;  // task ids per dependency layer

struct ScopedSubagentPlan {
  std::string root_goal{};
  std::vector<AgentTask> tasks{};
  SubagentGroups groups{};
  std::string synthesizer_prompt{};

  bool operator==(const ScopedSubagentPlan&) const = default;
};
constexpr auto json_record(json::Tag<ScopedSubagentPlan>) {
  using P = ScopedSubagentPlan;
  return json::record<P>("ScopedSubagentPlan", json::required("root_goal", &P::root_goal),
                         json::required("tasks", &P::tasks), json::required("groups", &P::groups),
                         json::required("synthesizer_prompt", &P::synthesizer_prompt));
}

struct ScopedSubagentRunReport {
  std::string root_goal{};
  SubagentGroups groups{};
  std::vector<std::vector<HandoffPackage>> group_results{};
  std::vector<HandoffPackage> handoffs{};
  std::string merged_context{};

  bool operator==(const ScopedSubagentRunReport&) const = default;
};
constexpr auto json_record(json::Tag<ScopedSubagentRunReport>) {
  using R = ScopedSubagentRunReport;
  return json::record<R>("ScopedSubagentRunReport", json::required("root_goal", &R::root_goal),
                         json::required("groups", &R::groups),
                         json::required("group_results", &R::group_results),
                         json::required("handoffs", &R::handoffs),
                         json::required("merged_context", &R::merged_context));
}

struct SubagentRunRecord {
  std::string session_id{};
  std::string goal{};
  SubagentRunStatus status = SubagentRunStatus::kCompleted;
  std::int64_t started_at_ms = 0;
  std::optional<std::int64_t> completed_at_ms{};  // written as null when none
  ScopedSubagentPlan plan{};
  std::vector<ScopedSubagentExecutionEvent> events{};
  std::optional<ScopedSubagentRunReport> report{};
  std::optional<std::string> error{};

  bool operator==(const SubagentRunRecord&) const = default;
};
constexpr auto json_record(json::Tag<SubagentRunRecord>) {
  using R = SubagentRunRecord;
  return json::record<R>("SubagentRunRecord", json::required("session_id", &R::session_id),
                         json::required("goal", &R::goal), json::required("status", &R::status),
                         json::required("started_at_ms", &R::started_at_ms),
                         json::defaulted("completed_at_ms", &R::completed_at_ms),
                         json::required("plan", &R::plan), json::defaulted("events", &R::events),
                         json::defaulted("report", &R::report).omit_when_none(),
                         json::defaulted("error", &R::error).omit_when_none());
}

// The journal line's JSON: keys in declaration order.
nlohmann::ordered_json journal_json(const SubagentRunRecord& record);

// One package as compact text in declaration order.
std::string handoff_package_to_json(const HandoffPackage& package);

// Dynamic values (keys sorted) for the subagent routes and the run answer.
nlohmann::json subagent_run_to_value(const SubagentRunRecord& record);
nlohmann::json scoped_plan_to_value(const ScopedSubagentPlan& plan);
nlohmann::json subagent_run_report_to_value(const ScopedSubagentRunReport& report);
nlohmann::json subagent_event_to_value(const std::vector<ScopedSubagentExecutionEvent>& events);

}  // namespace korvend::records
