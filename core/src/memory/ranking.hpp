// Ranking memories for a search: the filters every ranking applies, the
// token overlap, the decay by age and use, and the three rankings (lexical,
// hybrid with a query vector, plain for the search route), each ending in the
// same sort and cut. All ranking arithmetic is 32-bit floating point.
//
// The rankings read the store's entries and vectors and bring its entry
// index up to date, so the caller holds the memory lock. Hits are copies.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/src/memory/memory_store.hpp"
#include "core/src/memory/records.hpp"

namespace korvend::memory {

inline constexpr int64_t kDecayHalfLifeMs = 604'800'000;  // 7 days

// True when the entry's validity (valid_from_ms or created_at_ms, up to but
// not including invalidated_at_ms) holds at t.
bool memory_valid_at(const MemoryEntry& entry, int64_t t);

// Sum over the query tokens of 2 when the entry's content holds the token
// plus 1 when one of its tags does; 1 when there are no query tokens.
uint64_t lexical_overlap_score(const MemoryEntry& entry,
                               const std::vector<std::string>& query_tokens);

// max(importance, 0) x 2^(-age / 7 days) x (1 + 0.2 ln(1 + access_count)),
// age counted from the last access, else from creation. A NaN importance
// counts as 0.
float memory_decay_score(const MemoryEntry& entry, int64_t now);

// Weighted token overlap: round(decay x boosted overlap x 1000).
std::vector<MemoryHit> rank_memory_lexical(MemoryStore& store, const MemorySearchQuery& query,
                                           int64_t now);

// The weighted overlap, scaled to the best candidate, blended 0.7 / 0.3 with
// the cosine similarity of the query vector and each entry's stored vector
// of the same length: trunc(final x 1000).
std::vector<MemoryHit> rank_memory_hybrid(MemoryStore& store, const MemorySearchQuery& query,
                                          std::vector<float> query_vector, int64_t now);

// The bare token overlap (semantic entries boosted on request); no decay.
std::vector<MemoryHit> rank_memory_plain(MemoryStore& store, const MemorySearchQuery& query,
                                         int64_t now);

// [{"entry": ..., "score": ...}, ...] in rank order.
nlohmann::json memory_hits_to_json(const std::vector<MemoryHit>& hits);

}  // namespace korvend::memory
