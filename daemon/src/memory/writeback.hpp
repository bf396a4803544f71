// The agentic write-back: a memory the agent records of its own work (a
// successful tool call of an agentic run), written in the background.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "core/src/memory/records.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

// Records the memory in the in-memory entries (under the memory lock, held
// for that step only), then journals it and queues its SQLite row and its
// audit entry under "memory_writeback", which the memory mirror queue
// writes shortly after (mirror_queue.hpp). Reports on standard error
// "korvend agentic writeback: record failed: <error>" (nothing more is
// written) or "korvend agentic writeback: JSONL append failed for <id>:
// <error>" (the row and the audit entry are written all the same); tells
// its caller nothing. The body of a detached task: owns its inputs.
boost::asio::awaitable<void> agentic_memory_writeback(AppState state,
                                                      memory::MemoryRecordInput input);

// Its two parts, for a writer that records the memory in a step of its own
// and fetches its vector after: the entry recorded and journaled (nothing,
// said on standard error as above, when it was not), then its vector.
boost::asio::awaitable<std::optional<memory::MemoryEntry>> record_memory_writeback(
    const AppState& state, memory::MemoryRecordInput input);
boost::asio::awaitable<void> embed_memory_writeback(AppState state, memory::MemoryEntry entry);

}  // namespace korvend::daemon
