// MemoryService: the daemon's memories (entries, vectors and links, loaded
// from the memory journal at start-up) and the embedder, when an embedding
// model is configured.
//
// Thread-safety: `store` is async-locked; hold it only for in-memory work
// and the journal write that must stay in step with it, never across a model
// call. `embedder` is fixed after start-up and read without a lock.
#pragma once

#include <optional>

#include "base/src/async/async_locked.hpp"
#include "core/src/memory/memory_store.hpp"

namespace korvend::daemon {

struct MemoryService {
  AsyncLocked<memory::MemoryStore> store;
  std::optional<memory::Embedder> embedder;
};

}  // namespace korvend::daemon
