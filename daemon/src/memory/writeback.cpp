#include "daemon/src/memory/writeback.hpp"

#include <fmt/format.h>

#include "base/src/stderr_line.hpp"
#include "core/src/memory/entries.hpp"
#include "daemon/src/memory/service.hpp"
#include "daemon/src/memory/write.hpp"

namespace korvend::daemon {

boost::asio::awaitable<void> agentic_memory_writeback(AppState state,
                                                      memory::MemoryRecordInput input) {
  Result<memory::MemoryEntry> entry;
  {
    auto store = co_await state.memory->store.lock();
    entry = memory::record_memory(store->entries, std::move(input));
  }
  if (!entry) {
    print_stderr_line(
        fmt::format("korvend agentic writeback: record failed: {}", entry.error().message()));
    co_return;
  }
  Status journaled =
      co_await persist_memory_entry(state, *entry, "memory_writeback", OnJournalFailure::kGoOn);
  if (!journaled) {
    print_stderr_line(fmt::format("korvend agentic writeback: JSONL append failed for {}: {}",
                                  entry->id, journaled.error().message()));
  }
}

}  // namespace korvend::daemon
