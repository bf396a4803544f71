#include "daemon/src/memory/search.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "base/src/clock.hpp"
#include "core/src/memory/embed.hpp"
#include "core/src/memory/ranking.hpp"
#include "daemon/src/memory/service.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

namespace {

// Embeds the query when an embedder is configured (a failure ranks without
// a vector), then ranks under the memory lock, hybrid with a vector and
// lexical without; with `record_access` each returned entry is counted as
// accessed at `now`.
boost::asio::awaitable<std::vector<memory::MemoryHit>> rank_memories(
    const AppState& state, memory::MemorySearchQuery query, int64_t now, bool record_access) {
  std::optional<std::vector<float>> query_vector;
  if (state.memory->embedder()) {
    query_vector = co_await memory::embed_texts(*state.memory->embedder(), query.query);
  }
  auto store = co_await state.memory->lock();
  std::vector<memory::MemoryHit> hits =
      query_vector ? memory::rank_memory_hybrid(*store, query, std::move(*query_vector), now)
                   : memory::rank_memory_lexical(*store, query, now);
  if (!record_access) co_return hits;
  for (const memory::MemoryHit& hit : hits) {
    std::optional<size_t> position = store->index.first_with_id(hit.entry.id);
    if (!position) continue;  // the ranking indexed every entry it returned
    memory::MemoryEntry& entry = store->entries[*position];
    if (entry.access_count < std::numeric_limits<uint32_t>::max()) ++entry.access_count;
    entry.last_access_ms = now;
  }
  co_return hits;
}

}  // namespace

boost::asio::awaitable<std::vector<memory::MemoryHit>> search_memory(
    const AppState& state, memory::MemorySearchQuery query) {
  co_return co_await rank_memories(state, std::move(query), now_ms(), true);
}

boost::asio::awaitable<std::vector<memory::MemoryHit>> preview_memory_search(
    const AppState& state, memory::MemorySearchQuery query) {
  co_return co_await rank_memories(state, std::move(query), now_ms(), false);
}

boost::asio::awaitable<std::vector<memory::MemoryHit>> search_memory_plain(
    const AppState& state, memory::MemorySearchQuery query) {
  const int64_t now = now_ms();
  auto store = co_await state.memory->lock();
  co_return memory::rank_memory_plain(*store, query, now);
}

}  // namespace korvend::daemon
