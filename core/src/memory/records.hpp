// The records of long-term memory: an entry as kept in the memory journal
// (memories.jsonl), a link of the link file (links.jsonl), a memory to be
// written, a search request and a search hit. Plain values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/src/json_record.hpp"
#include "core/src/records/float_or_null.hpp"
#include "core/src/records/wire_enums.hpp"

namespace korvend::memory {

using records::MemoryKind;

// One memory. Its journal line has the keys in the order of the field table
// below, the five optional ones left out when absent. The members that
// ranking reads for every candidate come first and the entry starts a cache
// line, so scoring an entry costs one memory access.
struct alignas(64) MemoryEntry {
  // Non-finite values are written as null and read back as NaN.
  records::F32OrNull importance = 1.0f;
  uint32_t access_count = 0;
  int64_t created_at_ms = 0;
  std::optional<int64_t> last_access_ms;
  MemoryKind kind = MemoryKind::kEpisodic;
  std::optional<int64_t> valid_from_ms;
  std::optional<int64_t> invalidated_at_ms;
  std::string id;
  std::string namespace_;
  std::string content;
  std::vector<std::string> tags;
  nlohmann::json metadata;  // an object for every entry written here
  std::optional<nlohmann::json> outcome;
  std::optional<std::string> supersedes;
};
constexpr auto json_record(json::Tag<MemoryEntry>) {
  using M = MemoryEntry;
  return json::record<M>(
      "MemoryEntry", json::required("id", &M::id), json::required("namespace", &M::namespace_),
      json::required("content", &M::content), json::required("tags", &M::tags),
      json::required("metadata", &M::metadata), json::required("created_at_ms", &M::created_at_ms),
      json::defaulted("kind", &M::kind), json::defaulted("outcome", &M::outcome).omit_when_none(),
      json::defaulted("valid_from_ms", &M::valid_from_ms).omit_when_none(),
      json::defaulted("invalidated_at_ms", &M::invalidated_at_ms).omit_when_none(),
      json::defaulted("supersedes", &M::supersedes).omit_when_none(),
      json::defaulted("importance", &M::importance),
      json::defaulted("access_count", &M::access_count),
      json::defaulted("last_access_ms", &M::last_access_ms).omit_when_none());
}

struct LinkRecord {
  std::string from_id;
  std::string to_id;
  std::string relation;
};
constexpr auto json_record(json::Tag<LinkRecord>) {
  return json::record<LinkRecord>("LinkRecord", json::required("from_id", &LinkRecord::from_id),
                                  json::required("to_id", &LinkRecord::to_id),
                                  json::required("relation", &LinkRecord::relation));
}

// A memory to be written (record_memory turns it into an entry).
struct MemoryRecordInput {
  std::string namespace_;
  std::string content;
  std::vector<std::string> tags;
  nlohmann::json metadata;  // anything but an object becomes {}
  std::optional<MemoryKind> kind;
  std::optional<nlohmann::json> outcome;  // null counts as absent
  // Ids of the episodes a summary was made from; not stored in the entry.
  std::vector<std::string> source_episode_ids;
  std::optional<std::string> source_origin;  // stored as metadata "__prov_origin"
  std::optional<std::string> trust;          // stored as metadata "__prov_trust"
};
constexpr auto json_record(json::Tag<MemoryRecordInput>) {
  using M = MemoryRecordInput;
  return json::record<M>("MemoryRecordInput", json::required("namespace", &M::namespace_),
                         json::required("content", &M::content), json::defaulted("tags", &M::tags),
                         json::defaulted("metadata", &M::metadata),
                         json::defaulted("kind", &M::kind), json::defaulted("outcome", &M::outcome),
                         json::defaulted("source_episode_ids", &M::source_episode_ids),
                         json::defaulted("source_origin", &M::source_origin),
                         json::defaulted("trust", &M::trust));
}

inline constexpr uint64_t kDefaultSearchLimit = 10;

// A search request: the text and the filters every ranking applies.
struct MemorySearchQuery {
  std::optional<std::string> namespace_;  // compared after normalize_namespace
  std::string query;
  std::vector<std::string> tags;  // all must be present, compared after normalize_tags
  uint64_t limit = kDefaultSearchLimit;
  std::optional<MemoryKind> kind;
  bool prefer_semantic = false;
  std::optional<int64_t> as_of_ms;  // validity time with only_valid; now when absent
  bool only_valid = false;
};
constexpr auto json_record(json::Tag<MemorySearchQuery>) {
  using Q = MemorySearchQuery;
  return json::record<Q>("MemorySearchQuery", json::defaulted("namespace", &Q::namespace_),
                         json::required("query", &Q::query), json::defaulted("tags", &Q::tags),
                         json::defaulted("limit", &Q::limit), json::defaulted("kind", &Q::kind),
                         json::defaulted("prefer_semantic", &Q::prefer_semantic),
                         json::defaulted("as_of_ms", &Q::as_of_ms),
                         json::defaulted("only_valid", &Q::only_valid));
}

// A copy of a ranked entry and its score: a milli-score for the lexical and
// hybrid rankings, the bare token score for the plain one.
struct MemoryHit {
  MemoryEntry entry;
  uint64_t score = 0;
};

}  // namespace korvend::memory
