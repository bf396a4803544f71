/*
 * Gives each judge dimension its fixed rubric name and maps the model's own spelling back by
 * keyword; each fixed name contains its dimension's keyword, so a name copied from the rubric
 * finds its way back.
 */
#include "core/src/eval/judge_dimension.hpp"

#include <string>

#include "core/src/memory/search_tokens.hpp"

namespace korvend::eval {

std::string_view judge_dimension_name(JudgeDimension dimension) {
  // There is no default case, so a compiler that checks enum switches can report an enumerator
  // left out here.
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

std::optional<JudgeDimension> judge_dimension_for(std::string_view verdict_name) {
  std::string name = core::unicode_lower(verdict_name);
  auto has = [&name](std::string_view keyword) { return name.find(keyword) != std::string::npos; };
  // The order settles names with two keywords: "policy_goal" is a goal. Keywords must be lower
  // case, as the name already is.
  if (has("goal")) return JudgeDimension::kGoalAchievement;
  if (has("evidence")) return JudgeDimension::kEvidenceFidelity;
  if (has("policy")) return JudgeDimension::kPolicyAdherence;
  if (has("thesis") || has("loyalty")) return JudgeDimension::kThesisLoyalty;
  if (has("halluc")) return JudgeDimension::kHallucination;
  return std::nullopt;
}

}  // namespace korvend::eval
