// The SQLite side of agentic memory write-backs, written behind them. A
// write-back journals its entry at once (the journal is the memories'
// record), then queues the entry's memory-table row and its audit entry, and
// later the entry's vector, here. The queue is written in one transaction
// kMirrorDelay after the first job queued, or at once when kMirrorBatch jobs
// wait: the steps of a run then pay no commit each for their write-backs,
// which are written while the run waits for its model. What is queued when
// the process dies is not written; its entries are in the journal, from
// which the next start writes them (restore.hpp). Writers
// that wait for their row (the memory route) write it at once through
// write_memory_mirror_jobs, the same writing without the queue.
//
// Coroutines on the daemon's runtime; the write runs on a worker when the
// store is free (store::run_short_write), else on the serial thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/src/memory/records.hpp"

namespace korvend::daemon {

struct AppState;
struct MemoryMirrorJob;

inline constexpr std::chrono::milliseconds kMirrorDelay{50};
inline constexpr std::size_t kMirrorBatch = 32;

// Queues the entry's row and its audit entry under `audit_stream`; never
// waits.
void queue_memory_row(const AppState& state, memory::MemoryEntry entry, std::string audit_stream);
// Queues setting the vector of the row of `id`, after its row.
void queue_memory_embedding(const AppState& state, std::string id, std::vector<float> vector);

// Writes what is queued now with write_memory_mirror_jobs, after any write
// of the queue already under way: once it returns, every job queued before
// the call is written.
boost::asio::awaitable<void> write_memory_mirror(const AppState& state);

// Writes `jobs` in their order: each row (INSERT OR REPLACE) and audit
// entry, or vector, in one transaction; a row or entry that fails is logged
// and costs the others nothing. Without a store, each failure is logged.
// Runs as store::run_short_write_or runs its jobs. Returns what was not
// stored, as a missing_record text (audit/missing_record.hpp): the first row
// or audit entry that failed, or both when the commit failed; none when
// everything was written.
boost::asio::awaitable<std::optional<std::string>> write_memory_mirror_jobs(
    const AppState& state, std::vector<MemoryMirrorJob> jobs);

}  // namespace korvend::daemon
