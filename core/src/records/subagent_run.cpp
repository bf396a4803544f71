/*
 * Hands the run records to the JSON layer in two forms: to_ordered keeps the order of the
 * json_record tables for journal and handoff text, to_value gives sorted keys. Field names and
 * omissions come from those tables, not from here.
 */
#include "core/src/records/subagent_run.hpp"

#include "base/src/json_writer.hpp"

namespace korvend::records {

nlohmann::ordered_json journal_json(const SubagentRunRecord& record) {
  return json::to_ordered(record);
}

std::string handoff_package_to_json(const HandoffPackage& package) {
  return json::compact(json::to_ordered(package));
}

nlohmann::json subagent_run_to_value(const SubagentRunRecord& record) {
  return json::to_value(record);
}

nlohmann::json scoped_plan_to_value(const ScopedSubagentPlan& plan) { return json::to_value(plan); }

nlohmann::json subagent_run_report_to_value(const ScopedSubagentRunReport& report) {
  return json::to_value(report);
}

nlohmann::json subagent_event_to_value(const std::vector<ScopedSubagentExecutionEvent>& events) {
  return json::to_value(events);
}

}  // namespace korvend::records
