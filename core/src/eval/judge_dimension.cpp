#include "core/src/eval/judge_dimension.hpp"

namespace korvend::eval {

std::string_view judge_dimension_name(JudgeDimension dimension) {
  switch (dimension) {
    case JudgeDimension::kGoalAchievement:
      return "GoalAchievement";
    case JudgeDimension::kEvidenceFidelity:
      return "EvidenceFidelity";
    case JudgeDimension::kPolicyAdherence:
      return "PolicyAdherence";
    case JudgeDimension::kThesisLoyalty:
      return "ThesisLoyalty";
    case JudgeDimension::kHallucination:
      return "Hallucination";
  }
  return "";
}

}  // namespace korvend::eval
