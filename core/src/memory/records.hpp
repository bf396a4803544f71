// The records of long-term memory as kept in the memory journal
// (memories.jsonl) and its link file (links.jsonl).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/src/json_record.hpp"
#include "core/src/records/wire_enums.hpp"

namespace korvend::memory {

struct MemoryEntry {
  std::string id;
  std::string namespace_;
  std::string content;
  std::vector<std::string> tags;
  std::map<std::string, nlohmann::json> metadata;
  int64_t created_at_ms = 0;
  records::MemoryKind kind = records::MemoryKind::kEpisodic;
  std::optional<nlohmann::json> outcome;
  std::optional<int64_t> valid_from_ms;
  std::optional<int64_t> invalidated_at_ms;
  std::optional<std::string> supersedes;
  float importance = 1.0f;
  uint32_t access_count = 0;
  std::optional<int64_t> last_access_ms;
};
constexpr auto json_record(json::Tag<MemoryEntry>) {
  using M = MemoryEntry;
  return json::record<M>(
      "MemoryEntry", json::required("id", &M::id), json::required("namespace", &M::namespace_),
      json::required("content", &M::content), json::required("tags", &M::tags),
      json::required("metadata", &M::metadata), json::required("created_at_ms", &M::created_at_ms),
      json::defaulted("kind", &M::kind), json::defaulted("outcome", &M::outcome),
      json::defaulted("valid_from_ms", &M::valid_from_ms),
      json::defaulted("invalidated_at_ms", &M::invalidated_at_ms),
      json::defaulted("supersedes", &M::supersedes), json::defaulted("importance", &M::importance),
      json::defaulted("access_count", &M::access_count),
      json::defaulted("last_access_ms", &M::last_access_ms));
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

}  // namespace korvend::memory
