// The repair prompt with which a planner request is sent again after its
// answer proved unusable.
//
// Pure function; safe from any thread.
#pragma once

#include <string_view>

#include "core/src/planner/planner.hpp"

namespace korvend::chat {

// A copy of the request whose user message has "\n\nPlanner repair feedback
// JSON:\n" and {"error": error, "instruction": ...} (compact) appended;
// the session id and the context are kept.
planner::PlanRequest planner_repair_prompt(const planner::PlanRequest& request,
                                           std::string_view error);

}  // namespace korvend::chat
