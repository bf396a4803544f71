/*
 * Turns a behaviour finding into a JSON value through its field record.
 */
#include "core/src/records/behavior_insight.hpp"

namespace korvend::records {

nlohmann::json behavior_insight_to_value(const BehaviorInsight& insight) {
  return json::to_value(insight);
}

}  // namespace korvend::records
