/*
 * Grades a decision brief by three independent verdicts: policy, evidence and behaviour.
 * check_brief_quality works through them in turn without returning early, so each verdict gets a
 * note even when an earlier one fails. The score is then the share that passed.
 */
#include "core/src/eval/brief_quality.hpp"

#include <fmt/format.h>

#include <vector>

namespace korvend::eval {

namespace {

// A cooldown longer than this is out of proportion for a rarely seen pattern.
constexpr std::uint64_t kMaxRareCooldownSecs = 3600;
constexpr std::uint32_t kRarePatternCount = 2;
constexpr std::uint32_t kFrequentPatternCount = 5;
// The message about small samples spells out this 5 as text, so the two have to change together.
constexpr std::uint64_t kMinReliableSample = 5;

}  // namespace

BriefQualityReport check_brief_quality(const BriefQualityRequest& request) {
  BriefQualityReport report;

  // An exact string comparison: "buy" against "Buy" or "buy " is a mismatch.
  report.policy_consistent = request.brief_decision == request.expected_decision;
  report.policy_note = report.policy_consistent
                           ? "policy decision matches rule engine"
                           : fmt::format("brief claims {} but rule engine returns {}",
                                         request.brief_decision, request.expected_decision);

  // Gathers each problem instead of stopping at the first; the order of the checks is the order in
  // the note.
  std::vector<std::string> issues;
  if (request.cited_win_rate && !request.has_backtest) {
    issues.push_back("win rate cited but no backtest data present");
  }
  // An absent sample raises no issue, but a stated 0 does, because the test is for presence first.
  if (request.cited_sample && *request.cited_sample < kMinReliableSample) {
    issues.push_back(fmt::format("sample size {} < 5, win rate unreliable", *request.cited_sample));
  }
  if (!request.has_indicators) issues.push_back("no indicator evidence cited");
  report.evidence_real = issues.empty();
  report.evidence_note = report.evidence_real ? "evidence appears real and sufficient"
                                              : fmt::format("{}", fmt::join(issues, "; "));

  // The two count ranges do not overlap, so counts of 3 and 4 accept any cooldown. For rare
  // patterns the limit itself passes: 3600 is fine, 3601 is not.
  if (request.pattern_count <= kRarePatternCount && request.cooldown_secs > kMaxRareCooldownSecs) {
    report.behavioral_reasonable = false;
    report.behavioral_note = fmt::format("cooldown {}s disproportionate for pattern seen {} times",
                                         request.cooldown_secs, request.pattern_count);
  } else if (request.pattern_count >= kFrequentPatternCount && request.cooldown_secs == 0) {
    report.behavioral_reasonable = false;
    report.behavioral_note = fmt::format("no cooldown for pattern seen {} times \u2014 too lenient",
                                         request.pattern_count);
  } else {
    report.behavioral_reasonable = true;
    report.behavioral_note = "behavioral verdict is proportional";
  }

  int passed =
      int{report.policy_consistent} + int{report.evidence_real} + int{report.behavioral_reasonable};
  // The double divisor keeps the fraction: two passes give 0.666..., where integer division would
  // give 0.
  report.quality_score = passed / 3.0;
  return report;
}

nlohmann::json brief_quality_report_to_value(const BriefQualityReport& report) {
  return json::to_value(report);
}

}  // namespace korvend::eval
