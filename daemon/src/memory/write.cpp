#include "daemon/src/memory/write.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/src/async/runtime.hpp"
#include "base/src/log.hpp"
#include "core/src/memory/entries.hpp"
#include "daemon/src/audit/chain.hpp"
#include "daemon/src/audit/missing_record.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/memory/journal.hpp"
#include "daemon/src/memory/mirror_queue.hpp"
#include "daemon/src/memory/service.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

namespace {

constexpr char kWriteLogTarget[] = "korvend_daemon::memory";

// Rewrites the journal from the whole list, on the blocking pool; the caller
// holds the memory lock.
boost::asio::awaitable<Status> rewrite_journal(const AppState& state,
                                               const memory::MemoryStore& snapshot) {
  std::filesystem::path memory_dir = state.config->memory_dir;
  auto job = [&snapshot, memory_dir] { return rewrite_memory_file(memory_dir, snapshot); };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace

boost::asio::awaitable<PersistedMemory> persist_memory_entry(const AppState& state,
                                                             const memory::MemoryEntry& entry,
                                                             std::string audit_stream,
                                                             MirrorWrite mirror_write) {
  // The journal append writes to the page cache without syncing the disk,
  // like the row's commit below, so it runs on the calling thread.
  PersistedMemory persisted{append_memory_entry(state.config->memory_dir, entry)};
  if (!persisted.journaled) co_return persisted;
  if (mirror_write == MirrorWrite::kBehind) {
    queue_memory_row(state, entry, std::move(audit_stream));
    co_return persisted;
  }
  // The journal being the memory's record, a row or audit entry the store
  // refuses does not undo the memory; with the store open they share one
  // commit.
  std::vector<MemoryMirrorJob> jobs;
  jobs.push_back(MemoryMirrorJob{entry, std::move(audit_stream), std::nullopt});
  persisted.missing_record = co_await write_memory_mirror_jobs(state, std::move(jobs));
  co_return persisted;
}

boost::asio::awaitable<Result<RecordedMemory>> record_and_persist_memory(
    const AppState& state, memory::MemoryRecordInput input, std::string audit_stream,
    MirrorWrite mirror) {
  auto store = co_await state.memory->lock();
  Result<memory::MemoryEntry> entry = memory::record_memory(store->entries, std::move(input));
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  PersistedMemory persisted =
      co_await persist_memory_entry(state, *entry, std::move(audit_stream), mirror);
  if (!persisted.journaled) {
    // Searchable until the daemon stops, but never written by a later
    // rewrite of the journal: the caller was told it was not stored.
    store->unjournaled.insert(entry->id);
  }
  co_return RecordedMemory{std::move(*entry), std::move(persisted.journaled),
                           std::move(persisted.missing_record)};
}

boost::asio::awaitable<std::expected<ClientMemory, MemoryWriteError>> record_client_memory(
    const AppState& state, memory::MemoryRecordInput input) {
  memory::default_provenance(input, "user", "verified");
  Result<RecordedMemory> recorded =
      co_await record_and_persist_memory(state, std::move(input), "memory_write");
  if (!recorded) {
    co_return std::unexpected(
        MemoryWriteError{MemoryWriteError::kRejected, recorded.error().message()});
  }
  if (!recorded->journaled) {
    co_return std::unexpected(
        MemoryWriteError{MemoryWriteError::kJournal, recorded->journaled.error().message()});
  }
  co_return ClientMemory{std::move(recorded->entry), std::move(recorded->missing_record)};
}

boost::asio::awaitable<Result<Invalidated>> invalidate_memory(const AppState& state, std::string id,
                                                              int64_t now_ms) {
  // One hold of the lock from the mark to the audit entry: nobody sees the
  // entry invalidated (another invalidation answering "already invalidated")
  // before the journal says so, nor before an undo.
  auto store = co_await state.memory->lock();
  store->index.catch_up(store->entries);
  std::optional<size_t> position = store->index.first_with_id(id);
  if (!position) co_return Invalidated{InvalidateOutcome::kNotFound};
  std::optional<int64_t>& invalidated_at = store->entries[*position].invalidated_at_ms;
  if (invalidated_at) co_return Invalidated{InvalidateOutcome::kAlreadyInvalidated};
  invalidated_at = now_ms;
  if (Status rewritten = co_await rewrite_journal(state, *store); !rewritten) {
    // The journal keeps the entry valid, and so does the daemon: the
    // memory would come back at the next start anyway.
    invalidated_at = std::nullopt;
    log::warn(kWriteLogTarget,
              "memory invalidate rewrite_memory_file failed: " + rewritten.error().message());
    co_return failf("the memory journal could not be rewritten: {}", rewritten.error().message());
  }
  nlohmann::json payload = {{"id", id}, {"invalidated_at_ms", now_ms}};
  Status audited =
      co_await append_audit_chain_off_thread(state.store, "memory_invalidate", std::move(payload));
  if (audited) co_return Invalidated{InvalidateOutcome::kInvalidated};
  // No invalidation without its audit entry: the journal takes the entry
  // back as valid. Should that rewrite fail, the journal holds the
  // invalidation, which then stands, its audit entry missing.
  invalidated_at = std::nullopt;
  Status undone = co_await rewrite_journal(state, *store);
  if (undone) {
    co_return failf("the memory invalidation's audit entry could not be stored: {}",
                    audited.error().message());
  }
  invalidated_at = now_ms;
  log::warn(kWriteLogTarget, "memory invalidation kept without its audit entry",
            {{"id", id}, {"error", undone.error().message()}});
  co_return Invalidated{InvalidateOutcome::kInvalidated,
                        missing_record(kMemoryInvalidateAuditEntry, audited.error())};
}

}  // namespace korvend::daemon
