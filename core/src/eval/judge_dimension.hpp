// The five dimensions the LLM judge scores a trajectory on, their names in
// the rubric text, and the keywords that map a verdict's dimension name to
// one of them.
#pragma once

#include <optional>
#include <string_view>

namespace korvend::eval {

enum class JudgeDimension {
  kGoalAchievement,
  kEvidenceFidelity,
  kPolicyAdherence,
  kThesisLoyalty,
  kHallucination
};
std::string_view judge_dimension_name(JudgeDimension dimension);

// The dimension a verdict entry names: the name is lower-cased (full Unicode
// lower case) and tested for "goal", "evidence", "policy", "thesis" or
// "loyalty", then "halluc", in this order; nullopt when none is contained.
std::optional<JudgeDimension> judge_dimension_for(std::string_view verdict_name);

}  // namespace korvend::eval
