/*
 * Turns a run's events into memory records and starts a detached write-back for each.
 * record_session_reflection only derives the records; store_reflection_records decides whether the
 * session is skipped and handles them one by one. Reinforcement is awaited but the write-back is
 * not, so a return does not mean the records are stored.
 */
#include "daemon/src/sessions/reflection.hpp"

#include <utility>

#include "base/src/async/runtime.hpp"
#include "core/src/chat/turn.hpp"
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
  std::vector<memory::MemoryRecordInput> records =
      chat::session_reflection_records(session_id, events);
  co_await store_reflection_records(state, std::move(session_id), std::move(records));
}

boost::asio::awaitable<void> store_reflection_records(
    const AppState& state, std::string session_id, std::vector<memory::MemoryRecordInput> records) {
  if (is_eval_scenario_session(session_id)) co_return;
  if (co_await is_session_deleted(state, session_id)) co_return;
  std::vector<memory::MemoryRecordInput> pending = std::move(records);
  for (memory::MemoryRecordInput& record : pending) {
    // A record is held against what is stored before its own write-back
    // starts, so it never reinforces itself.
    if (!memory::entity_tags(record).empty()) {
      // Awaited before the record is moved into its write-back, since the lambda reads it by
      // reference. A record without entity tags skips this step but is still written.
      co_await state.memory->with_store([&record](memory::MemoryStore& store) {
        memory::reinforce_entries(store.entries, record);
      });
    }
    spawn(agentic_memory_writeback(state, std::move(record)), "reflection write-back");
  }
}

}  // namespace korvend::daemon
