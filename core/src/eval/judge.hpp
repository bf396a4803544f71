// The LLM judge: asks a model once to score a trajectory on weighted rubric
// dimensions, reads the JSON verdict out of its answer and computes the
// weighted composite. It keeps no state and writes nothing; how the
// trajectory text and the rubric levels are worded is the caller's.
//
// Plain values; the pure functions are thread-safe, and any number of judge
// calls may run at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/eval/judge_dimension.hpp"
#include "core/src/llm/client.hpp"

namespace korvend::eval {

struct RubricItem {
  std::vector<std::string> levels{};  // shown in order under the item's heading
  double weight = 0.0;
  JudgeDimension dimension = JudgeDimension::kGoalAchievement;
};

struct JudgeDimensionScore {
  JudgeDimension dimension = JudgeDimension::kGoalAchievement;
  double score = 0.0;  // as the model gave it: not rounded, not clamped
  std::string reasoning{};

  bool operator==(const JudgeDimensionScore&) const = default;
};

struct JudgeResult {
  std::vector<JudgeDimensionScore> dimensions{};  // verdict order, unmapped entries left out
  std::string notes{};
  double composite = 0.0;

  bool operator==(const JudgeResult&) const = default;
};

extern const std::string_view kJudgeSystemPrompt;

// "# Trajectory\n{text}\n\n# Rubric\n{sections}\n\nScore each dimension.",
// one section "## {dimension} (weight: {weight})\n{levels}" per item, the
// sections joined by a blank line and each item's levels by line feeds.
std::string judge_user_prompt(std::string_view trajectory_text,
                              const std::vector<RubricItem>& rubric);

// The weight as the rubric shows it: the shortest decimal that reads back as
// the same double, without exponent and without ".0" (0.25, 1, 10).
std::string rubric_weight_text(double weight);

// The verdict of an answer, without the composite: the text from the first
// "{" to the last "}" (the whole answer when there is no such pair) parsed
// as JSON, whose "dimensions" array gives the scores and "notes" the notes.
// Fails with "JSON parse error: {}" or "missing 'dimensions' array".
Result<JudgeResult> parse_judge_verdict(std::string_view answer);

// Sum over the rubric items of (score / 5 * weight) for the first verdict
// entry of the item's dimension, divided by the sum of all weights; 0.0 for
// an empty rubric or a weight sum not above 0.
double judge_composite(const std::vector<RubricItem>& rubric,
                       const std::vector<JudgeDimensionScore>& dimensions);

// One completion with the judge's prompts; the parsed verdict with its
// composite, or the error (the completion's error or the parse failure). Nothing is logged, nothing
// retried.
boost::asio::awaitable<Result<JudgeResult>> judge_trajectory(llm::LlmClient client,
                                                             std::string trajectory_text,
                                                             std::vector<RubricItem> rubric);

}  // namespace korvend::eval
