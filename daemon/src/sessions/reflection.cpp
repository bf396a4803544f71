#include "daemon/src/sessions/reflection.hpp"

#include <utility>

#include "base/src/async/runtime.hpp"
#include "base/src/json_writer.hpp"
#include "core/src/memory/entries.hpp"
#include "core/src/memory/reflection.hpp"
#include "daemon/src/memory/service.hpp"
#include "daemon/src/memory/writeback.hpp"
#include "daemon/src/sessions/run_registry.hpp"
#include "daemon/src/sessions/run_start.hpp"

namespace korvend::daemon {

boost::asio::awaitable<void> record_session_reflection(const AppState& state,
                                                       std::string session_id,
                                                       const std::vector<chat::ChatEvent>& events) {
  if (is_eval_scenario_session(session_id)) co_return;
  if (co_await is_session_deleted(state, session_id)) co_return;

  std::vector<memory::ToolOutcome> outcomes;
  for (const chat::ChatEvent& event : events) {
    const auto* result = std::get_if<chat::event_kind::ToolResult>(&event);
    if (result == nullptr || result->status != records::ToolResultStatus::kOk) continue;
    memory::ToolOutcome outcome{session_id, result->tool_name, json::compact(result->result),
                                std::nullopt};
    if (!result->result.is_null()) outcome.result = result->result;
    outcomes.push_back(std::move(outcome));
  }
  if (outcomes.empty()) co_return;

  std::vector<memory::MemoryRecordInput> records;
  for (const memory::ToolOutcome& outcome : outcomes) {
    if (std::optional<memory::MemoryRecordInput> record =
            memory::build_reflection_records(session_id, outcome)) {
      records.push_back(std::move(*record));
    }
  }
  if (records.size() >= 2) records.push_back(memory::session_summary_record(session_id, outcomes));

  for (memory::MemoryRecordInput& record : records) {
    memory::default_provenance(record, "agent", "agent_self");
    // A record is held against what is stored before its own write-back
    // starts, so it never reinforces itself.
    if (!memory::entity_tags(record).empty()) {
      co_await state.memory->with_store([&record](memory::MemoryStore& store) {
        memory::reinforce_entries(store.entries, record);
      });
    }
    spawn(agentic_memory_writeback(state, std::move(record)), "reflection write-back");
  }
}

}  // namespace korvend::daemon
