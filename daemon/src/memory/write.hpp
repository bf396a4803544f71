// Writing memories: the one write sequence every writer follows (record the
// entry, journal it, mirror it in SQLite, audit it), the memory route's
// form of it, and invalidation.
//
// Coroutines on the daemon's runtime. File and store work runs on the
// blocking pool. Lock order: the memory lock, then the store's connection
// lock (inside the row insert and the audit append).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/error.hpp"
#include "core/src/memory/records.hpp"

namespace korvend::daemon {

struct AppState;

enum class MirrorWrite {
  kNow,     // the row and the audit entry are written before the call returns
  kBehind,  // they are queued for the memory mirror queue (mirror_queue.hpp)
};

struct PersistedMemory {
  Status journaled;  // the journal append's result
  // kNow only: the row or audit entry the store did not take (logged), as
  // a missing_record text; the next start writes a missing row from the
  // journal.
  std::optional<std::string> missing_record{};
};

// The steps after record_memory: appends the entry to the journal, then
// writes its SQLite row and appends {"created_at_ms","id","kind",
// "namespace","tags"} to the audit chain under `audit_stream`; failures of
// those two do not undo the entry. An entry the journal refused gets
// neither: the store never holds what the journal, the memory's record,
// lacks.
boost::asio::awaitable<PersistedMemory> persist_memory_entry(
    const AppState& state, const memory::MemoryEntry& entry, std::string audit_stream,
    MirrorWrite mirror = MirrorWrite::kNow);

struct RecordedMemory {
  memory::MemoryEntry entry;
  // persist_memory_entry's results.
  Status journaled;
  std::optional<std::string> missing_record{};
};

// Under one hold of the memory lock, record_memory then persist_memory_entry,
// so a journal rewrite in between cannot write the entry before its own
// append does. An entry the journal refused stays in memory (searchable
// until the daemon stops) and is noted in MemoryStore::unjournaled, so no
// rewrite of the journal stores it later. Fails only when record_memory
// refuses the input.
boost::asio::awaitable<Result<RecordedMemory>> record_and_persist_memory(
    const AppState& state, memory::MemoryRecordInput input, std::string audit_stream,
    MirrorWrite mirror = MirrorWrite::kNow);

struct MemoryWriteError {
  enum Kind {
    kRejected,  // record_memory refused the input (empty content)
    kJournal,   // the journal append failed; the entry is in memory only
  } kind;
  std::string message;
};

struct ClientMemory {
  memory::MemoryEntry entry;
  // The row or audit entry the store did not take (persist_memory_entry).
  std::optional<std::string> missing_record{};
};

// A memory written by a client: provenance "user" / "verified" where the
// input has none, then under the memory lock record_memory and
// persist_memory_entry with the stream "memory_write", stopping at a journal
// failure. The lock is held throughout, so concurrent writes are journaled
// and audited in list order.
boost::asio::awaitable<std::expected<ClientMemory, MemoryWriteError>> record_client_memory(
    const AppState& state, memory::MemoryRecordInput input);

enum class InvalidateOutcome { kNotFound, kAlreadyInvalidated, kInvalidated };

struct Invalidated {
  InvalidateOutcome outcome;
  // kInvalidated only: the invalidation stands but its audit entry is
  // missing (missing_record() of kMemoryInvalidateAuditEntry).
  std::optional<std::string> missing_record{};
};

// Ends the validity of the first entry with this id at `now_ms`, rewrites
// the journal from the whole list and appends {"id","invalidated_at_ms"}
// under "memory_invalidate", all under one hold of the memory lock. An entry
// already invalidated is left as it is. When the journal cannot be rewritten
// (a full disk, or a journal that could not be read at start-up), the entry
// stays valid in memory too, a warning is logged and the error "the memory
// journal could not be rewritten: <reason>" is returned. When the audit
// entry cannot be stored, the journal is rewritten with the entry valid
// again and the error is "the memory invalidation's audit entry could not
// be stored: <reason>"; only if that rewrite fails too does the invalidation
// stand, with `missing_record`.
boost::asio::awaitable<Result<Invalidated>> invalidate_memory(const AppState& state, std::string id,
                                                              int64_t now_ms);

}  // namespace korvend::daemon
