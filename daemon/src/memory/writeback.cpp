#include "daemon/src/memory/writeback.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/stderr_line.hpp"
#include "core/src/memory/embed.hpp"
#include "core/src/memory/entries.hpp"
#include "daemon/src/memory/mirror_queue.hpp"
#include "daemon/src/memory/service.hpp"
#include "daemon/src/memory/write.hpp"

namespace korvend::daemon {

boost::asio::awaitable<std::optional<memory::MemoryEntry>> record_memory_writeback(
    const AppState& state, memory::MemoryRecordInput input) {
  // Recorded and journaled under one hold of the memory lock, as the memory
  // route does: a journal rewrite (an invalidation) in between would already
  // hold the entry, and the append would add it a second time. An entry the
  // journal refused gets no row, audit entry or vector, as with the route.
  Result<RecordedMemory> recorded = co_await record_and_persist_memory(
      state, std::move(input), "memory_writeback", MirrorWrite::kBehind);
  if (!recorded) {
    print_stderr_line(
        fmt::format("korvend agentic writeback: record failed: {}", recorded.error().message()));
    co_return std::nullopt;
  }
  if (!recorded->journaled) {
    print_stderr_line(fmt::format("korvend agentic writeback: JSONL append failed for {}: {}",
                                  recorded->entry.id, recorded->journaled.error().message()));
    co_return std::nullopt;
  }
  co_return std::move(recorded->entry);
}

boost::asio::awaitable<void> embed_memory_writeback(AppState state, memory::MemoryEntry entry) {
  // The vector is fetched without any lock held, then kept in memory and in
  // the entry's row, from which start-up reloads it.
  if (!state.memory->embedder()) co_return;
  std::optional<std::vector<float>> vector =
      co_await memory::embed_texts(*state.memory->embedder(), entry.content);
  if (!vector) co_return;
  {
    auto store = co_await state.memory->lock();
    store->embeddings.set(entry.id, *vector);
  }
  // After the row, which is queued too.
  queue_memory_embedding(state, entry.id, std::move(*vector));
}

boost::asio::awaitable<void> agentic_memory_writeback(AppState state,
                                                      memory::MemoryRecordInput input) {
  std::optional<memory::MemoryEntry> recorded =
      co_await record_memory_writeback(state, std::move(input));
  if (recorded) co_await embed_memory_writeback(std::move(state), std::move(*recorded));
}

void HeldWritebacks::hold(memory::MemoryRecordInput record) {
  std::lock_guard lock(mu_);
  held_.push_back(std::move(record));
}

boost::asio::awaitable<void> HeldWritebacks::write(const AppState& state) {
  std::vector<memory::MemoryRecordInput> records;
  {
    std::lock_guard lock(mu_);
    records.swap(held_);
  }
  for (memory::MemoryRecordInput& record : records) {
    std::optional<memory::MemoryEntry> recorded =
        co_await record_memory_writeback(state, std::move(record));
    // The vector, a model's answer, is not waited for; without an embedder
    // there is none to fetch, and no task to start.
    if (recorded && state.memory->embedder()) {
      spawn_here(embed_memory_writeback(state, std::move(*recorded)), "write-back vector");
    }
  }
}

}  // namespace korvend::daemon
