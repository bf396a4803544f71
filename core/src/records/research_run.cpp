#include "core/src/records/research_run.hpp"

namespace korvend::records {

namespace {

// An event's count is written only when it is not 0. The record table cannot
// say so for a number, hence this pass over the written form.
template <class J>
void drop_zero_count(J& event) {
  auto count = event.find("completed_experts");
  if (count != event.end() && *count == 0) event.erase(count);
}

template <class J>
J run_json(const ResearchRunRecord& record) {
  J out = json::write_value<J>(record);
  for (J& event : out["events"]) drop_zero_count(event);
  return out;
}

}  // namespace

ResearchEvent research_event_new(std::string run_id, std::string type) {
  ResearchEvent event{.type = std::move(type), .run_id = std::move(run_id)};
  if (event.type == "done") event.status = "completed";
  return event;
}

nlohmann::json research_usage_metadata(const std::optional<TokenUsage>& usage) {
  if (!usage || !token_usage_has_any(*usage)) return nullptr;
  return {{"llm_usage", token_usage_to_value(*usage)}};
}

nlohmann::ordered_json journal_json(const ResearchRunRecord& record) {
  return run_json<nlohmann::ordered_json>(record);
}

nlohmann::json research_event_to_value(const ResearchEvent& event) {
  nlohmann::json out = json::to_value(event);
  drop_zero_count(out);
  return out;
}

nlohmann::json research_run_to_value(const ResearchRunRecord& record) {
  return run_json<nlohmann::json>(record);
}

}  // namespace korvend::records
