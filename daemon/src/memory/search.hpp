// Searching the daemon's memories.
//
// search_memory is the agent side's search (the chat context, the memory
// tool): it embeds the query first when an embedder is configured, ranks
// under the memory lock (hybrid with a query vector, else lexical) and
// records every returned entry as accessed. search_memory_plain is the
// search route's: the plain token ranking, nothing recorded.
//
// Coroutines on the daemon's runtime; neither fails.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <vector>

#include "core/src/memory/records.hpp"

namespace korvend::daemon {

struct AppState;

// The hits carry the entries as they were before this search's access
// bookkeeping: each returned entry's access_count then grows by one
// (saturating) and its last_access_ms becomes the search time, in memory
// only until the journal is next rewritten.
boost::asio::awaitable<std::vector<memory::MemoryHit>> search_memory(
    const AppState& state, memory::MemorySearchQuery query);

// As search_memory without the access bookkeeping: a look at what a search
// would return that leaves the memories as they are.
boost::asio::awaitable<std::vector<memory::MemoryHit>> preview_memory_search(
    const AppState& state, memory::MemorySearchQuery query);

// rank_memory_plain at the query's as_of_ms, or now.
boost::asio::awaitable<std::vector<memory::MemoryHit>> search_memory_plain(
    const AppState& state, memory::MemorySearchQuery query);

}  // namespace korvend::daemon
