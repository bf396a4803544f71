// The `memory` table: a mirror of each new memory entry, written once when
// the entry is created and never read back for entries. Blocks while it
// holds the store's connection; coroutines call it through the blocking pool.
#pragma once

#include "base/src/error.hpp"
#include "core/src/memory/records.hpp"
#include "daemon/src/store/store.hpp"

namespace korvend::store {

// INSERT OR REPLACE of id, namespace, kind, content, tags_json,
// metadata_json, outcome_json (NULL without an outcome) and created_at_ms;
// the embedding column is left as it is by the table's default.
Status insert_memory_row(const Store& store, const memory::MemoryEntry& entry);

}  // namespace korvend::store
