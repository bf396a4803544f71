// MemoryService: the daemon's memories (entries, vectors and links, loaded
// from the memory journal at start-up) and the embedder, when an embedding
// model is configured.
//
// Thread-safety: the memories sit behind one async lock; hold it only for
// in-memory work and the journal write that must stay in step with it, never
// across a model call. Other folders reach the memories through with_store(),
// whose function runs without awaiting anything; lock() is for the memory
// operations of this folder that keep a journal write in step. The embedder
// is fixed at start-up and read without a lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/src/async/async_locked.hpp"
#include "core/src/memory/memory_store.hpp"

namespace korvend::daemon {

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

 private:
  AsyncLocked<memory::MemoryStore> store_;
  std::optional<memory::Embedder> embedder_;
};

}  // namespace korvend::daemon
