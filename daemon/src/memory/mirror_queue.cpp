#include "daemon/src/memory/mirror_queue.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/src/async/runtime.hpp"
#include "base/src/async/sleep.hpp"
#include "base/src/log.hpp"
#include "core/src/memory/entries.hpp"
#include "daemon/src/audit/chain.hpp"
#include "daemon/src/audit/missing_record.hpp"
#include "daemon/src/memory/service.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/memory.hpp"
#include "daemon/src/store/short_write.hpp"

namespace korvend::daemon {

namespace {

constexpr char kMirrorLogTarget[] = "korvend_daemon::memory";

// Writes each job through the store handle or on the open store the caller
// holds; each failure is logged. Returns the first row or audit entry that
// failed, as a missing_record text.
template <class StoreHandle>
std::optional<std::string> write_jobs(const std::vector<MemoryMirrorJob>& jobs,
                                      StoreHandle& store) {
  std::optional<std::string> missing;
  for (const MemoryMirrorJob& job : jobs) {
    if (job.embedding) {
      if (Status updated = store::update_memory_embedding(store, job.entry.id, *job.embedding);
          !updated) {
        log::warn(kMirrorLogTarget, "update_memory_embedding failed",
                  {{"memory_id", job.entry.id}, {"error", updated.error().message()}});
      }
      continue;
    }
    if (Status mirrored = store::insert_memory_row(store, job.entry); !mirrored) {
      log::warn(kMirrorLogTarget, "insert_memory_row failed",
                {{"memory_id", job.entry.id}, {"error", mirrored.error().message()}});
      if (!missing) missing = missing_record(kMemoryRow, mirrored.error());
    }
    Status audited =
        append_audit_chain_or_log(store, job.audit_stream, memory::memory_audit_payload(job.entry));
    if (!audited && !missing) missing = missing_record(kMemoryAuditEntry, audited.error());
  }
  return missing;
}

// Writes the queue after `delay`. Takes its own copy of the state: the task
// is spawned, and outlives the write-back that queued the job.
boost::asio::awaitable<void> write_memory_mirror_after(AppState state,
                                                       std::chrono::milliseconds delay) {
  if (delay.count() > 0) co_await sleep_for(delay);
  co_await write_memory_mirror(state);
}

void queue_job(const AppState& state, MemoryMirrorJob job) {
  MemoryMirrorQueue& queue = state.memory->mirror_queue();
  bool plan = false;
  bool now = false;
  {
    std::lock_guard lock(queue.mu);
    queue.pending.push_back(std::move(job));
    plan = !std::exchange(queue.write_planned, true);
    now = queue.pending.size() == kMirrorBatch;
  }
  // On this worker: it is the one that waits for the model once this
  // run's step is done.
  if (plan) spawn_here(write_memory_mirror_after(state, kMirrorDelay), "memory mirror write");
  if (now) {
    spawn_here(write_memory_mirror_after(state, std::chrono::milliseconds(0)),
               "memory mirror write");
  }
}

}  // namespace

void queue_memory_row(const AppState& state, memory::MemoryEntry entry, std::string audit_stream) {
  queue_job(state, MemoryMirrorJob{std::move(entry), std::move(audit_stream), std::nullopt});
}

void queue_memory_embedding(const AppState& state, std::string id, std::vector<float> vector) {
  MemoryMirrorJob job;
  job.entry.id = std::move(id);
  job.embedding = std::move(vector);
  queue_job(state, std::move(job));
}

boost::asio::awaitable<void> write_memory_mirror(const AppState& state) {
  MemoryMirrorQueue& queue = state.memory->mirror_queue();
  AsyncMutex::Guard writing = co_await queue.write_lock.lock();
  std::vector<MemoryMirrorJob> jobs;
  {
    std::lock_guard lock(queue.mu);
    jobs.swap(queue.pending);
    queue.write_planned = false;
  }
  // What the queue could not store is logged; the journal holds the
  // entries, and the next start writes their rows from it.
  (void)co_await write_memory_mirror_jobs(state, std::move(jobs));
}

boost::asio::awaitable<std::optional<std::string>> write_memory_mirror_jobs(
    const AppState& state, std::vector<MemoryMirrorJob> jobs) {
  std::optional<std::string> missing;
  if (jobs.empty()) co_return missing;
  auto on_open = [&jobs, &missing](store::OpenStore& open) {
    Result<store::Transaction> tx = store::Transaction::begin(open.conn);
    if (!tx) {
      log::warn(kMirrorLogTarget, "memory rows and audit entries written one by one",
                {{"rows", jobs.size()}, {"error", tx.error().message()}});
    }
    missing = write_jobs(jobs, open);
    if (!tx) return;
    if (Status committed = tx->commit(); !committed) {
      log::warn(kMirrorLogTarget, "memory rows and audit entries commit failed",
                {{"rows", jobs.size()}, {"error", committed.error().message()}});
      missing = missing_record(kMemoryRowAndAuditEntry, committed.error());
    }
  };
  const store::Store& store = state.store;
  auto unopened = [&jobs, &store, &missing] { missing = write_jobs(jobs, store); };
  co_await store::run_short_write_or(store, std::move(on_open), std::move(unopened));
  co_return missing;
}

}  // namespace korvend::daemon
