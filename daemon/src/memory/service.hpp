// MemoryService: the daemon's memories (entries, vectors and links, loaded
// from the memory journal at start-up) and the embedder, when an embedding
// model is configured.
//
// Thread-safety: the memories sit behind one async lock; hold it only for
// in-memory work and the journal write that must stay in step with it, never
// across a model call. Other folders reach the memories through with_store(),
// whose function runs without awaiting anything; lock() is for the memory
// operations of this folder that keep a journal write in step. The embedder
// is fixed at start-up and read without a lock. The mirror queue's mutex is
// held only to queue a job or take the queue, never with another lock; its
// write lock only by a writer of the queue.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/src/async/async_locked.hpp"
#include "base/src/async/async_mutex.hpp"
#include "core/src/memory/memory_store.hpp"

namespace korvend::daemon {

// One write of a memory write-back's SQLite side: the entry's row and its
// audit entry under `audit_stream`, or, with `embedding`, the vector of the
// row of `entry.id`.
struct MemoryMirrorJob {
  memory::MemoryEntry entry;
  std::string audit_stream;
  std::optional<std::vector<float>> embedding;
};

// The write-backs' SQLite writes waiting to be written together
// (memory/mirror_queue.hpp).
struct MemoryMirrorQueue {
  std::mutex mu;
  std::vector<MemoryMirrorJob> pending;  // guarded by mu, in the order queued
  bool write_planned = false;            // guarded by mu
  // Held by a writer from taking the queue until its jobs are written, so
  // batches are written in the order they were queued (a vector after its
  // row), and a write returns only once what was queued before it is in the
  // store. Taken before mu, never while holding it.
  AsyncMutex write_lock;
};

class MemoryService {
 public:
  using Guard = AsyncLocked<memory::MemoryStore>::Guard;

  MemoryService() = default;
  MemoryService(memory::MemoryStore store, std::optional<memory::Embedder> embedder)
      : store_(std::in_place, std::move(store)), embedder_(std::move(embedder)) {}
  MemoryService(const MemoryService&) = delete;
  MemoryService& operator=(const MemoryService&) = delete;

  // The embeddings client, when configured.
  const std::optional<memory::Embedder>& embedder() const { return embedder_; }

  // Runs `fn(MemoryStore&)` under the memories' lock and returns its result.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, memory::MemoryStore&>> with_store(F fn) {
    Guard store = co_await store_.lock();
    co_return fn(*store);
  }

  // The memories' lock, waited for; for the operations of memory/.
  boost::asio::awaitable<Guard> lock() { return store_.lock(); }
  // The lock when nobody holds it, else nothing; never waits.
  std::optional<Guard> try_lock() { return store_.try_lock(); }

  MemoryMirrorQueue& mirror_queue() { return mirror_queue_; }

 private:
  AsyncLocked<memory::MemoryStore> store_;
  std::optional<memory::Embedder> embedder_;
  MemoryMirrorQueue mirror_queue_;
};

}  // namespace korvend::daemon
