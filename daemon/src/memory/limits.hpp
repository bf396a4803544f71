// The limits on what one request of the memory routes may carry. Every
// memory stays in the daemon's memory for its whole life, and is also kept
// in the journal, the SQLite table and the search index, so one oversized
// write costs several times its size for good. A body over a limit is
// refused with 400 (http/field_limits.hpp) and nothing is written.
#pragma once

#include <cstddef>
#include <optional>

#include "core/src/memory/records.hpp"
#include "daemon/src/http/field_limits.hpp"

namespace korvend::daemon {

// POST /api/memory: `content`; `metadata` and `outcome` as compact JSON.
inline constexpr std::size_t kMaxMemoryContentBytes = 64 * 1024;
inline constexpr std::size_t kMaxMemoryMetadataBytes = 64 * 1024;
inline constexpr std::size_t kMaxMemoryOutcomeBytes = 64 * 1024;
// Both routes: `namespace`; POST /api/memory: `source_origin` and `trust`.
inline constexpr std::size_t kMaxMemoryNameBytes = 256;
// Both routes: `tags`, the number of entries and the bytes of each.
inline constexpr std::size_t kMaxMemoryTags = 64;
inline constexpr std::size_t kMaxMemoryTagBytes = 256;
// POST /api/memory/search: `query`.
inline constexpr std::size_t kMaxMemoryQueryBytes = 32 * 1024;

// The first field of the body over its limit, if any.
std::optional<http::FieldBreach> memory_input_breach(const memory::MemoryRecordInput& input);
std::optional<http::FieldBreach> memory_query_breach(const memory::MemorySearchQuery& query);

}  // namespace korvend::daemon
