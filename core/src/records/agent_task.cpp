/*
 * Builds the JSON Schema that the member initializer of AgentTask puts in place before a task is
 * read.
 */
#include "core/src/records/agent_task.hpp"

namespace korvend::records {

nlohmann::json default_handoff_schema() {
  // Shared by evidence and open_questions, of which only evidence is also required.
  const nlohmann::json string_list = {{"type", "array"}, {"items", {{"type", "string"}}}};
  return {
      {"type", "object"},
      {"required", {"summary", "evidence", "confidence"}},
      {"properties",
       {{"summary", {{"type", "string"}}},
        {"evidence", string_list},
        {"open_questions", string_list},
        {"confidence", {{"type", "number"}, {"minimum", 0.0}, {"maximum", 1.0}}}}},
      {"additionalProperties", true},
  };
}

}  // namespace korvend::records
