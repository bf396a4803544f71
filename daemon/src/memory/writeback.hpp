// The agentic write-back: a memory the agent records of its own work (a
// successful tool call of an agentic run), written in the background.
#pragma once

#include <boost/asio/awaitable.hpp>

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

}  // namespace korvend::daemon
