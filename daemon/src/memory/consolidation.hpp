// The nightly memory consolidation: the episodes of the last day become
// semantic summaries, stored like any memory and linked to their episodes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "daemon/src/state.hpp"

namespace korvend::daemon {

// One consolidation over the entries as they stand when it starts. Each
// summary is recorded and journaled under the memory lock, then mirrored in
// SQLite, audited under "memory_consolidation" and linked ("summarizes") to
// each of its episodes, in memory and in links.jsonl. A summary that cannot
// be recorded or journaled is reported on standard error and skipped; a link
// line that cannot be written is logged as a warning. Prints "korvend
// consolidation: appended N semantic summary memory entries" when N > 0 and
// returns N.
boost::asio::awaitable<std::uint64_t> consolidate_memories(AppState state);

// The nightly job: spawns a consolidation, which prints "korvend nightly
// consolidation produced N semantic summaries" when N > 0. Returns at once.
void start_memory_consolidation(const AppState& state);

}  // namespace korvend::daemon
