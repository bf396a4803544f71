// A start-up step once the memories are loaded: the memory rows (and their
// audit entries) that the journal holds and the store lacks are written from
// the journal. The journal is the memories' record; a write-back's row and
// audit entry follow its journal line shortly after (mirror_queue.hpp), and
// a daemon that dies in between leaves the memory without them. Each start
// mends that, so the `memory` table and the audit chain agree with the
// journal again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/memory/records.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/store.hpp"

namespace korvend::daemon {

// The audit stream of a restored memory's entry; its payload is that of the
// stream that would have written it ({"created_at_ms","id","kind",
// "namespace","tags"}).
inline constexpr char kMemoryRestoreStream[] = "memory_restore";
// Rows (and their audit entries) written per transaction.
inline constexpr std::size_t kMemoryRestoreBatch = 512;

struct MemoryRestore {
  std::size_t restored = 0;  // rows written
  Status status;             // the failure that stopped the restore, if any
};

// Writes, in journal order, the row and the audit entry (stream
// "memory_restore") of each memory in `entries` whose id has no row: the
// first entry of an id only, and none for an id that an entry of the
// journal marks invalidated (the journal's way of forgetting a memory).
// Rows already stored are not touched. One read of the table's ids, then
// kMemoryRestoreBatch rows and their audit entries per transaction; a
// failure rolls back its batch and ends the restore with what earlier
// batches wrote kept. Blocking.
MemoryRestore restore_memory_rows(const store::Store& store,
                                  const std::vector<memory::MemoryEntry>& entries);

// The start-up step: restore_memory_rows over the loaded memories (under
// their lock, on the blocking pool). Prints "korvend memory: restored {}
// row(s) from memories.jsonl" on standard output when any was written, and
// "korvend memory restore failed: {}" on standard error when the store
// failed; start-up goes on either way, and the next start tries again.
boost::asio::awaitable<void> restore_memory_rows(const AppState& state);

}  // namespace korvend::daemon
