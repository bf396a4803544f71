// The five dimensions the LLM judge scores a trajectory on.
#pragma once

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

}  // namespace korvend::eval
