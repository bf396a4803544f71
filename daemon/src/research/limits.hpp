// The limits on what one request of POST /api/research may carry. The
// question is repeated in every expert's sub-question, every stage prompt
// and the report, all of which the run's journal line keeps. A body over a
// limit is refused with 400 (http/field_limits.hpp) before the run starts
// and writes nothing.
#pragma once

#include <cstddef>
#include <optional>

#include "daemon/src/http/field_limits.hpp"
#include "daemon/src/research/runs.hpp"

namespace korvend::daemon {

// `question` and `scenario_hint`.
inline constexpr std::size_t kMaxResearchQuestionBytes = 32 * 1024;
inline constexpr std::size_t kMaxResearchScenarioHintBytes = 32 * 1024;
// `run_id`.
inline constexpr std::size_t kMaxResearchRunIdBytes = 256;

// The first field of the body over its limit, if any.
std::optional<http::FieldBreach> research_body_breach(const ResearchBody& body);

}  // namespace korvend::daemon
