/*
 * Finds the journal's memories that have no row in the store and writes those rows with their
 * audit entries, batch by batch. The coroutine takes the memory lock and hands the blocking
 * overload to the pool; that one reads the stored ids, picks the missing entries and commits each
 * batch before it starts the next.
 */
#include "daemon/src/memory/restore.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/src/async/runtime.hpp"
#include "base/src/plain_line.hpp"
#include "core/src/memory/entries.hpp"
#include "daemon/src/audit/chain.hpp"
#include "daemon/src/memory/service.hpp"
#include "daemon/src/store/memory.hpp"

namespace korvend::daemon {

namespace {

// The entries to restore, in journal order: the first of each id without a
// row, unless the journal forgot it.
std::vector<const memory::MemoryEntry*> missing_rows(
    const std::vector<std::string>& stored_ids, const std::vector<memory::MemoryEntry>& entries) {
  // The views point into `stored_ids` and `entries`, so both must stay unchanged while the sets
  // are in use. With `a` stored and entries a, b, b, only the first b is picked.
  std::unordered_set<std::string_view> seen(stored_ids.begin(), stored_ids.end());
  std::unordered_set<std::string_view> invalidated;
  std::vector<const memory::MemoryEntry*> missing;
  for (const memory::MemoryEntry& entry : entries) {
    if (entry.invalidated_at_ms) invalidated.insert(entry.id);
    if (seen.insert(entry.id).second) missing.push_back(&entry);
  }
  // Done after the loop because the mark may stand on a later entry than the one picked: a plain b
  // followed by an invalidated b must leave no b.
  std::erase_if(missing, [&invalidated](const memory::MemoryEntry* entry) {
    return invalidated.contains(entry->id);
  });
  // These pointers lead into the caller's list, which must not change until the last batch is
  // written.
  return missing;
}

// Rows and audit entries share one transaction, so a return before the commit keeps neither.
Status write_batch(const store::Store& store, std::span<const memory::MemoryEntry* const> batch) {
  return store::with_open_store(store, [batch](store::OpenStore& open) -> Status {
    Result<store::Transaction> tx = store::Transaction::begin(open.conn);
    if (!tx) return fail(tx.error());
    std::vector<nlohmann::json> payloads;
    payloads.reserve(batch.size());
    for (const memory::MemoryEntry* entry : batch) {
      if (Status inserted = store::insert_memory_row(open, *entry); !inserted) return inserted;
      payloads.push_back(memory::memory_audit_payload(*entry));
    }
    Result<std::vector<AuditChainEntry>> audited =
        append_audit_chain_batch(open, kMemoryRestoreStream, payloads);
    if (!audited) return fail(audited.error());
    return tx->commit();
  });
}

}  // namespace

MemoryRestore restore_memory_rows(const store::Store& store,
                                  const std::vector<memory::MemoryEntry>& entries) {
  MemoryRestore out;
  if (entries.empty()) return out;
  Result<std::vector<std::string>> stored_ids = store::load_memory_row_ids(store);
  if (!stored_ids) {
    out.status = fail(stored_ids.error());
    return out;
  }
  std::vector<const memory::MemoryEntry*> missing = missing_rows(*stored_ids, entries);
  std::span<const memory::MemoryEntry* const> rest(missing);
  while (!rest.empty()) {
    // With 1100 missing entries the batches hold 512, 512 and 76.
    std::span<const memory::MemoryEntry* const> batch =
        rest.first(std::min(rest.size(), kMemoryRestoreBatch));
    if (Status written = write_batch(store, batch); !written) {
      out.status = written;
      return out;
    }
    // Counted only after the commit: if the third of those batches fails, `restored` stays at
    // 1024.
    out.restored += batch.size();
    rest = rest.subspan(batch.size());
  }
  return out;
}

boost::asio::awaitable<void> restore_memory_rows(const AppState& state) {
  MemoryService::Guard memory = co_await state.memory->lock();
  const store::Store& store = state.store;
  // Taken by reference without a copy; the guard above keeps the list still until the job is done.
  const std::vector<memory::MemoryEntry>& entries = memory->entries;
  auto job = [&store, &entries] { return restore_memory_rows(store, entries); };
  MemoryRestore restore = co_await run_blocking(std::move(job));
  if (restore.restored > 0) {
    print_plain_line(stdout, fmt::format("korvend memory: restored {} row(s) from memories.jsonl",
                                         restore.restored));
  }
  // Both messages can appear in one start, when some batches were written before one failed.
  if (!restore.status) {
    print_plain_line(
        stderr, fmt::format("korvend memory restore failed: {}", restore.status.error().message()));
  }
}

}  // namespace korvend::daemon
