// A loop trigger, and the JSON object in which the loop routes answer with
// one: keys sorted, every key present, absent optionals as null.
//
// Plain value owned by the loop registry; the writer is pure.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/src/json_record.hpp"
#include "core/src/records/unions.hpp"

namespace korvend::records {

enum class LoopTriggerStatus { kActive, kPaused, kCompleted };
constexpr auto json_enum(json::Tag<LoopTriggerStatus>) {
  return json::enum_names<LoopTriggerStatus>("active", "paused", "completed");
}

struct LoopTrigger {
  std::string id;
  std::string label;
  std::string prompt;
  LoopSchedule schedule;
  std::optional<std::uint32_t> max_runs;  // none: no limit
  std::uint32_t run_count = 0;
  LoopTriggerStatus status = LoopTriggerStatus::kActive;
  std::optional<std::uint64_t> next_fire_ms;  // none: no scheduled fire pending
  std::uint64_t created_ms = 0;

  bool operator==(const LoopTrigger&) const = default;
};
constexpr auto json_record(json::Tag<LoopTrigger>) {
  using T = LoopTrigger;
  return json::record<T>(
      "LoopTrigger", json::required("id", &T::id), json::required("label", &T::label),
      json::required("prompt", &T::prompt), json::required("schedule", &T::schedule),
      json::defaulted("max_runs", &T::max_runs), json::defaulted("run_count", &T::run_count),
      json::required("status", &T::status), json::defaulted("next_fire_ms", &T::next_fire_ms),
      json::required("created_ms", &T::created_ms));
}

// The trigger object: `created_ms`, `id`, `label`, `max_runs`,
// `next_fire_ms`, `prompt`, `run_count`, `schedule` (its `kind` among its
// sorted fields), `status`.
nlohmann::json loop_trigger_to_value(const LoopTrigger& trigger);

}  // namespace korvend::records
