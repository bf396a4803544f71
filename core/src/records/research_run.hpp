// The records of a research run: its events, the expert plan and reports
// they carry, and the run record kept in `research_runs.jsonl` and shown by
// the research routes.
//
// Journal lines keep declaration order; stream messages and route answers
// are dynamic values with sorted keys. Both leave out the same keys: the
// optional members when absent, and in an event `reviewer_gate_passed` when
// false, `completed_experts` when 0 and `metadata` when null (the run record
// always writes its own gate flag and count). Plain values; pure functions.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/src/json_record.hpp"
#include "core/src/records/token_usage.hpp"

namespace korvend::records {

enum class ResearchRunStatus { kRunning, kCompleted, kFailed, kNoPlan };
constexpr auto json_enum(json::Tag<ResearchRunStatus>) {
  return json::enum_names<ResearchRunStatus>("running", "completed", "failed", "no_plan");
}

enum class ResearchExpertStatus { kCompleted, kFailed };
constexpr auto json_enum(json::Tag<ResearchExpertStatus>) {
  return json::enum_names<ResearchExpertStatus>("completed", "failed");
}

struct ResearchExpertCall {
  std::string expert_id{};
  std::string sub_question{};
  std::uint8_t parallel_group = 0;  // a value above 255 fails to read

  bool operator==(const ResearchExpertCall&) const = default;
};
constexpr auto json_record(json::Tag<ResearchExpertCall>) {
  using C = ResearchExpertCall;
  return json::record<C>("ResearchExpertCall", json::required("expert_id", &C::expert_id),
                         json::required("sub_question", &C::sub_question),
                         json::required("parallel_group", &C::parallel_group));
}

struct ResearchPlan {
  std::vector<ResearchExpertCall> calls{};  // in plan order
  std::string rationale{};

  bool operator==(const ResearchPlan&) const = default;
};
constexpr auto json_record(json::Tag<ResearchPlan>) {
  return json::record<ResearchPlan>("ResearchPlan", json::required("calls", &ResearchPlan::calls),
                                    json::required("rationale", &ResearchPlan::rationale));
}

struct ResearchExpertReport {
  std::string expert_id{};
  ResearchExpertStatus status = ResearchExpertStatus::kCompleted;
  std::optional<std::string> content{};
  std::optional<std::string> error{};
  std::optional<TokenUsage> usage{};

  bool operator==(const ResearchExpertReport&) const = default;
};
constexpr auto json_record(json::Tag<ResearchExpertReport>) {
  using R = ResearchExpertReport;
  return json::record<R>("ResearchExpertReport", json::required("expert_id", &R::expert_id),
                         json::required("status", &R::status),
                         json::defaulted("content", &R::content).omit_when_none(),
                         json::defaulted("error", &R::error).omit_when_none(),
                         json::defaulted("usage", &R::usage).omit_when_none());
}

struct ResearchEvent {
  std::string type{};
  std::string run_id{};
  std::optional<std::string> expert_id{};
  std::optional<ResearchPlan> plan{};
  std::optional<ResearchExpertReport> report{};
  std::optional<std::string> final_report{};
  std::optional<std::string> message{};
  std::optional<std::string> status{};
  bool reviewer_gate_passed = false;
  std::uint64_t completed_experts = 0;  // left out when 0 by the writers below
  nlohmann::json metadata{};

  bool operator==(const ResearchEvent&) const = default;
};
constexpr auto json_record(json::Tag<ResearchEvent>) {
  using E = ResearchEvent;
  return json::record<E>(
      "ResearchEvent", json::required("type", &E::type), json::required("run_id", &E::run_id),
      json::defaulted("expert_id", &E::expert_id).omit_when_none(),
      json::defaulted("plan", &E::plan).omit_when_none(),
      json::defaulted("report", &E::report).omit_when_none(),
      json::defaulted("final_report", &E::final_report).omit_when_none(),
      json::defaulted("message", &E::message).omit_when_none(),
      json::defaulted("status", &E::status).omit_when_none(),
      json::defaulted("reviewer_gate_passed", &E::reviewer_gate_passed).omit_when_empty(),
      json::defaulted("completed_experts", &E::completed_experts),
      json::defaulted("metadata", &E::metadata).omit_when_none());
}

struct ResearchRunRecord {
  std::string run_id{};
  std::string question{};
  std::string scenario_hint{};
  ResearchRunStatus status = ResearchRunStatus::kRunning;
  std::int64_t started_at_ms = 0;
  std::optional<std::int64_t> completed_at_ms{};
  std::vector<std::string> experts_called{};
  std::uint64_t completed_experts = 0;
  bool reviewer_gate_passed = false;
  std::optional<std::string> final_report{};
  std::vector<ResearchEvent> events{};

  bool operator==(const ResearchRunRecord&) const = default;
};
constexpr auto json_record(json::Tag<ResearchRunRecord>) {
  using R = ResearchRunRecord;
  return json::record<R>(
      "ResearchRunRecord", json::required("run_id", &R::run_id),
      json::required("question", &R::question), json::defaulted("scenario_hint", &R::scenario_hint),
      json::required("status", &R::status), json::required("started_at_ms", &R::started_at_ms),
      json::defaulted("completed_at_ms", &R::completed_at_ms).omit_when_none(),
      json::defaulted("experts_called", &R::experts_called),
      json::defaulted("completed_experts", &R::completed_experts),
      json::defaulted("reviewer_gate_passed", &R::reviewer_gate_passed),
      json::defaulted("final_report", &R::final_report).omit_when_none(),
      json::defaulted("events", &R::events));
}

// A new event of the run: every optional member absent, the flag false, the
// count 0 and the metadata null; a `done` event gets `status` "completed".
ResearchEvent research_event_new(std::string run_id, std::string type);

// {"llm_usage": usage} when the usage holds at least one count (a 0 is
// one), else null.
nlohmann::json research_usage_metadata(const std::optional<TokenUsage>& usage);

// The journal line's JSON: keys in declaration order.
nlohmann::ordered_json journal_json(const ResearchRunRecord& record);

// Dynamic values (keys sorted): the research stream and the run routes.
nlohmann::json research_event_to_value(const ResearchEvent& event);
nlohmann::json research_run_to_value(const ResearchRunRecord& record);

}  // namespace korvend::records
