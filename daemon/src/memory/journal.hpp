// The memory journal (memories.jsonl) and its link file (links.jsonl) in the
// memory directory: appending one entry, and replacing the whole journal.
//
// Both block; coroutines call them through the blocking pool, holding the
// memory lock where the journal must stay in step with the entry list.
#pragma once

#include <filesystem>

#include "base/src/error.hpp"
#include "core/src/memory/memory_store.hpp"
#include "core/src/memory/records.hpp"

namespace korvend::daemon {

// `memories.jsonl` in the memory directory.
std::filesystem::path memories_jsonl_path(const std::filesystem::path& memory_dir);
// `memories.jsonl.tmp` beside it, through which the journal is replaced.
std::filesystem::path memories_jsonl_temp_path(const std::filesystem::path& memory_dir);
// `links.jsonl` in the memory directory.
std::filesystem::path links_jsonl_path(const std::filesystem::path& memory_dir);

// Appends the entry's journal line, creating the directory and the file
// (0600) when missing. A failure leaves the journal as it was
// (fs::append_line).
Status append_memory_entry(const std::filesystem::path& memory_dir,
                           const memory::MemoryEntry& entry);

// Replaces the journal by the store's entries in list order (but those the
// journal refused, `unjournaled`), followed by the lines the loader could
// not read, unchanged. The text is built in one buffer, written to
// `memories.jsonl.tmp` (mode 0600), synced and renamed over the journal; on
// failure the journal keeps its old content. A journal that could not be
// read at start-up is never replaced.
Status rewrite_memory_file(const std::filesystem::path& memory_dir,
                           const memory::MemoryStore& store);

}  // namespace korvend::daemon
