/*
 * Builds the retry request from a copy, leaving the caller's request untouched. The error travels
 * inside a JSON object, so quotes and line breaks in it are escaped and cannot blur where the
 * feedback ends.
 */
#include "core/src/chat/planner_repair.hpp"

#include "base/src/json_writer.hpp"

namespace korvend::chat {

planner::PlanRequest planner_repair_prompt(const planner::PlanRequest& request,
                                           std::string_view error) {
  nlohmann::json feedback = {
      {"error", std::string(error)},
      {"instruction",
       "Select exactly one currently provided capability, keep connector_id/tool_name unchanged "
       "from the capability list, and return args as a JSON object."}};
  planner::PlanRequest repaired = request;
  repaired.user_message += "\n\nPlanner repair feedback JSON:\n" + json::compact(feedback);
  return repaired;
}

}  // namespace korvend::chat
