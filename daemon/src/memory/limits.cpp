/*
 * Checks the fields of a memory write and of a memory search against the header's byte and count
 * limits. Each function runs its fields through one chain of checks and returns the breach that
 * chain reports, or nothing when they fit.
 */
#include "daemon/src/memory/limits.hpp"

namespace korvend::daemon {

std::optional<http::FieldBreach> memory_input_breach(const memory::MemoryRecordInput& input) {
  return http::FieldLimits()
      .text("namespace", input.namespace_, kMaxMemoryNameBytes)
      .text("content", input.content, kMaxMemoryContentBytes)
      .texts("tags", input.tags, kMaxMemoryTags, kMaxMemoryTagBytes)
      .json_text("metadata", input.metadata, kMaxMemoryMetadataBytes)
      .optional_json_text("outcome", input.outcome, kMaxMemoryOutcomeBytes)
      .optional_text("source_origin", input.source_origin, kMaxMemoryNameBytes)
      .optional_text("trust", input.trust, kMaxMemoryNameBytes)
      .breach();
}

// A search may leave out its namespace, so that field takes the optional check here.
std::optional<http::FieldBreach> memory_query_breach(const memory::MemorySearchQuery& query) {
  return http::FieldLimits()
      .optional_text("namespace", query.namespace_, kMaxMemoryNameBytes)
      .text("query", query.query, kMaxMemoryQueryBytes)
      .texts("tags", query.tags, kMaxMemoryTags, kMaxMemoryTagBytes)
      .breach();
}

}  // namespace korvend::daemon
