/*
 * Writes a plan step two ways: to_ordered keeps declaration order, while to_value sorts the keys.
 */
#include "core/src/records/plan_transition.hpp"

namespace korvend::records {

nlohmann::ordered_json journal_json(const PlanTransition& transition) {
  return json::to_ordered(transition);
}

nlohmann::json plan_transition_to_json(const PlanTransition& transition) {
  return json::to_value(transition);
}

}  // namespace korvend::records
