// One step of a session run's plan, as kept in `plan_transitions.jsonl` and
// sent to the audit chain. All five keys are required and always written.
//
// Plain value; the functions are pure.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/src/json_record.hpp"

namespace korvend::records {

struct PlanTransition {
  std::int64_t timestamp_ms = 0;
  std::string session_id{};
  std::string phase{};   // set by the session run
  std::string status{};  // within the phase
  std::string detail{};

  bool operator==(const PlanTransition&) const = default;
};
constexpr auto json_record(json::Tag<PlanTransition>) {
  using P = PlanTransition;
  return json::record<P>("PlanTransition", json::required("timestamp_ms", &P::timestamp_ms),
                         json::required("session_id", &P::session_id),
                         json::required("phase", &P::phase), json::required("status", &P::status),
                         json::required("detail", &P::detail));
}

// The journal line's JSON: keys in declaration order.
nlohmann::ordered_json journal_json(const PlanTransition& transition);

// The dynamic value (keys sorted): the audit-chain payload and the
// evaluation export.
nlohmann::json plan_transition_to_json(const PlanTransition& transition);

}  // namespace korvend::records
