/*
 * Turns a run's events into memory records and stores them one at a time, each write awaited
 * before the next begins. Only the embedding of a stored entry goes to a detached task.
 */
#include "daemon/src/sessions/runs/reflection.hpp"

#include <utility>

#include "base/src/async/runtime.hpp"
#include "base/src/crash_point.hpp"
#include "core/src/chat/turn.hpp"
#include "core/src/memory/entries.hpp"
#include "core/src/memory/reflection.hpp"
#include "daemon/src/memory/service.hpp"
#include "daemon/src/memory/writeback.hpp"
#include "daemon/src/sessions/queue/run_registry.hpp"
#include "daemon/src/sessions/runs/run_start.hpp"

namespace korvend::daemon {

boost::asio::awaitable<void> record_session_reflection(
    const AppState& state, std::string session_id, const std::vector<chat::ChatEvent>& events,
    std::shared_ptr<RunEventsForwarding> forwarding) {
  // Built before session_id is moved from, and before the first suspension, so `events` is not
  // read after it.
  std::vector<memory::MemoryRecordInput> records =
      chat::session_reflection_records(session_id, events);
  co_await store_reflection_records(state, std::move(session_id), std::move(records),
                                    std::move(forwarding));
}

boost::asio::awaitable<void> store_reflection_records(
    const AppState& state, std::string session_id, std::vector<memory::MemoryRecordInput> records,
    std::shared_ptr<RunEventsForwarding> forwarding) {
  if (is_eval_scenario_session(session_id)) co_return;
  if (co_await is_session_deleted(state, session_id)) co_return;
  // Moving the elements out leaves the vector's size as it was, so the empty() test after the loop
  // still tells whether there were records.
  for (memory::MemoryRecordInput& record : records) {
    // The raw pointer stays valid across the wait because this coroutine's own parameter shares
    // ownership. An empty result means there is no entry to embed.
    std::optional<memory::MemoryEntry> recorded = co_await record_run_memory(
        state, session_id, std::move(record), forwarding.get(), /*reinforce=*/true);
    // The vector, a model's answer, is not waited for.
    if (recorded) {
      spawn(embed_memory_writeback(state, std::move(*recorded)), "reflection write-back");
    }
  }
  // Between the run's reflection memories and its close.
  if (!records.empty()) crash_point("reflection.stored");
}

}  // namespace korvend::daemon
