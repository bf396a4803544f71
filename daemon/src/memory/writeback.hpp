// The agentic write-back: a memory the agent records of its own work (a
// successful tool call of an agentic run), written in the background.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <optional>
#include <vector>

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

// The memories of a run's successful calls, held from each call until the
// run stores a step: that write of the run records and journals them first
// (record_memory_writeback, in the order they were held), in its session's
// turn, and fetches their vectors detached. A call whose result the run
// stored therefore keeps its memory whatever stops the run or the daemon
// afterwards, and a run that another act ended before it stored the result
// writes none. A subagent's child holds its memories the same way until
// its next step, so that a child its run cut short writes none either.
// Thread-safe; write() is for a write of the run.
class HeldWritebacks {
 public:
  void hold(memory::MemoryRecordInput record);
  boost::asio::awaitable<void> write(const AppState& state);

 private:
  std::mutex mu_;
  std::vector<memory::MemoryRecordInput> held_;  // guarded by mu_
};

}  // namespace korvend::daemon
