// The `memory` table: a mirror of each new memory entry, written once when
// the entry is created and never read back for entries, and the entry's
// vector, read back at start-up. Start-up also reads the rows' ids, to write
// the rows a crash kept from being written (memory/restore.hpp). Blocks while
// it holds the store's connection; coroutines call it through the blocking
// pool.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/memory/records.hpp"
#include "daemon/src/store/store.hpp"

namespace korvend::store {

// INSERT OR REPLACE of id, namespace, kind, content, tags_json,
// metadata_json, outcome_json (NULL without an outcome) and created_at_ms;
// the embedding column is left as it is by the table's default.
Status insert_memory_row(const Store& store, const memory::MemoryEntry& entry);
// The same on an open store whose connection the caller holds.
Status insert_memory_row(OpenStore& open, const memory::MemoryEntry& entry);

// The ids of every memory row, in the order the database returns them.
Result<std::vector<std::string>> load_memory_row_ids(const Store& store);

// The stored form of a vector: each value as a little-endian 32-bit float.
std::vector<std::uint8_t> encode_embedding(std::span<const float> vector);
// The vector of a stored form; none when its length is not a multiple of 4.
std::optional<std::vector<float>> decode_embedding(std::span<const std::uint8_t> bytes);

// Sets the embedding column of the entry's row (a missing row is left
// missing).
Status update_memory_embedding(const Store& store, std::string_view id,
                               std::span<const float> vector);
// The same on the open store of a connection slot the caller holds.
Status update_memory_embedding(OpenStore& open, std::string_view id, std::span<const float> vector);

}  // namespace korvend::store
