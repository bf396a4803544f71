// One behaviour finding of the nightly dashboard checks (a row of the
// store's `behavior_insights` table) and its JSON form: keys sorted,
// `source_memory_ids` an array of strings.
//
// Plain value; the writer is pure.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/src/json_record.hpp"

namespace korvend::records {

struct BehaviorInsight {
  std::string id;
  std::string kind;  // "bias", "discipline" or "frequency" for the nightly ones
  std::string label;
  std::string detail;
  double confidence = 0.0;
  std::vector<std::string> source_memory_ids;
  std::int64_t created_at_ms = 0;

  bool operator==(const BehaviorInsight&) const = default;
};
constexpr auto json_record(json::Tag<BehaviorInsight>) {
  using B = BehaviorInsight;
  return json::record<B>("BehaviorInsight", json::required("id", &B::id),
                         json::required("kind", &B::kind), json::required("label", &B::label),
                         json::required("detail", &B::detail),
                         json::required("confidence", &B::confidence),
                         json::defaulted("source_memory_ids", &B::source_memory_ids),
                         json::required("created_at_ms", &B::created_at_ms));
}

nlohmann::json behavior_insight_to_value(const BehaviorInsight& insight);

}  // namespace korvend::records
