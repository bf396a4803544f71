// Building memory entries and their JSON forms: the normalisation of
// namespaces and tags, the provenance defaults, record_memory, the journal
// line, the entry as a dynamic value and the audit payload of a new entry.
//
// Pure functions over plain values, except that record_memory and
// add_memory_link change the store they are given: the caller holds the
// memory lock.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/memory/memory_store.hpp"
#include "core/src/memory/records.hpp"

namespace korvend::memory {

inline constexpr char kEmptyContentError[] = "memory content must not be empty";

// Trimmed of white space; "default" when nothing is left; ASCII letters
// lower-cased, other characters unchanged.
std::string normalize_namespace(std::string_view text);

// Each tag trimmed and ASCII-lower-cased, empty ones dropped, the rest
// sorted byte-wise without duplicates.
std::vector<std::string> normalize_tags(const std::vector<std::string>& tags);

// Sets the input's source_origin and trust where they are absent.
void default_provenance(MemoryRecordInput& input, std::string_view origin, std::string_view trust);

// Builds a new entry from the input (fresh id, created now, importance 1.0,
// access count 0), appends a copy to `entries` and returns it. Content that is
// empty after trimming fails with kEmptyContentError and adds nothing.
Result<MemoryEntry> record_memory(std::vector<MemoryEntry>& entries, MemoryRecordInput input);

// The entry's journal line without its line feed: compact, keys in
// declaration order, importance in its shortest 32-bit form.
std::string write_memory_entry_json(const MemoryEntry& entry);

// The entry as a dynamic value (keys sorted when written), importance widened
// to 64 bits.
nlohmann::json memory_entry_to_value(const MemoryEntry& entry);

// {"created_at_ms","id","kind","namespace","tags"} of a new entry: what the
// audit chain records of a memory write.
nlohmann::json memory_audit_payload(const MemoryEntry& entry);

// Adds the pair (to_id, relation) under from_id unless it is listed there.
void add_memory_link(MemoryStore& store, std::string from_id, std::string to_id,
                     std::string relation);

}  // namespace korvend::memory
