// The rule-based quality check of a decision brief: whether its decision
// matches the client's rule engine, whether the evidence it cites is real,
// and whether its behavioural verdict (a cooldown) is proportional to how
// often the pattern was seen. No model call and no state.
//
// Pure functions over plain values; thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/src/json_record.hpp"

namespace korvend::eval {

// What the client states about a brief. Reads from an object or from an
// array of the eight members in this order.
struct BriefQualityRequest {
  std::string brief_decision;
  std::string expected_decision;
  std::optional<double> cited_win_rate{};  // only its presence matters
  std::optional<std::uint64_t> cited_sample{};
  bool has_backtest = false;
  bool has_indicators = false;
  std::uint32_t pattern_count = 0;
  std::uint64_t cooldown_secs = 0;
};
constexpr auto json_record(json::Tag<BriefQualityRequest>) {
  using R = BriefQualityRequest;
  return json::record<R>("BriefQualityRequest",
                         json::required("brief_decision", &R::brief_decision),
                         json::required("expected_decision", &R::expected_decision),
                         json::defaulted("cited_win_rate", &R::cited_win_rate),
                         json::defaulted("cited_sample", &R::cited_sample),
                         json::defaulted("has_backtest", &R::has_backtest),
                         json::defaulted("has_indicators", &R::has_indicators),
                         json::defaulted("pattern_count", &R::pattern_count),
                         json::defaulted("cooldown_secs", &R::cooldown_secs));
}

struct BriefQualityReport {
  bool policy_consistent = false;
  std::string policy_note;
  bool evidence_real = false;
  std::string evidence_note;
  bool behavioral_reasonable = false;
  std::string behavioral_note;
  double quality_score = 0.0;  // true verdicts / 3

  bool operator==(const BriefQualityReport&) const = default;
};
constexpr auto json_record(json::Tag<BriefQualityReport>) {
  using R = BriefQualityReport;
  return json::record<R>("BriefQualityReport",
                         json::required("policy_consistent", &R::policy_consistent),
                         json::required("policy_note", &R::policy_note),
                         json::required("evidence_real", &R::evidence_real),
                         json::required("evidence_note", &R::evidence_note),
                         json::required("behavioral_reasonable", &R::behavioral_reasonable),
                         json::required("behavioral_note", &R::behavioral_note),
                         json::required("quality_score", &R::quality_score));
}

// The three verdicts with their notes and the score.
BriefQualityReport check_brief_quality(const BriefQualityRequest& request);

// The report as a dynamic value (keys sorted).
nlohmann::json brief_quality_report_to_value(const BriefQualityReport& report);

}  // namespace korvend::eval
