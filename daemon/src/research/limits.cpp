/*
 * Chains one byte-limit check per field of a research request, question first, and returns the
 * breach the chain reports, if any.
 */
#include "daemon/src/research/limits.hpp"

namespace korvend::daemon {

std::optional<http::FieldBreach> research_body_breach(const ResearchBody& body) {
  return http::FieldLimits()
      .text("question", body.question, kMaxResearchQuestionBytes)
      .text("scenario_hint", body.scenario_hint, kMaxResearchScenarioHintBytes)
      .optional_text("run_id", body.run_id, kMaxResearchRunIdBytes)
      .breach();
}

}  // namespace korvend::daemon
