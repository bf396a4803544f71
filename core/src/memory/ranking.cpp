#include "core/src/memory/ranking.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "core/src/memory/embedding_map.hpp"
#include "core/src/memory/entries.hpp"
#include "core/src/memory/search_tokens.hpp"

namespace korvend::memory {

namespace {

constexpr float kHalfLifeMs = static_cast<float>(kDecayHalfLifeMs);
constexpr float kUseFactor = 0.2f;
constexpr float kMilli = 1000.0f;
constexpr float kTokenWeight = 0.7f;
constexpr float kEmbeddingWeight = 1.0f - kTokenWeight;
constexpr float kSemanticBoost = 1.5f;

// The query with its namespace, tags and text normalised as the filters and
// the overlap compare them.
struct PreparedQuery {
  const MemorySearchQuery& query;
  std::optional<std::string> namespace_;
  std::vector<std::string> tags;
  std::vector<std::string> tokens;
  int64_t valid_at = 0;
};

PreparedQuery prepare(const MemorySearchQuery& query, int64_t now) {
  PreparedQuery p{query, std::nullopt, normalize_tags(query.tags),
                  core::tokenize_search_text(query.query), query.as_of_ms.value_or(now)};
  if (query.namespace_) p.namespace_ = normalize_namespace(*query.namespace_);
  return p;
}

bool passes_filter(const MemoryEntry& entry, const PreparedQuery& p) {
  if (p.query.only_valid && !memory_valid_at(entry, p.valid_at)) return false;
  if (p.namespace_ && *p.namespace_ != entry.namespace_) return false;
  for (const std::string& tag : p.tags) {
    if (std::find(entry.tags.begin(), entry.tags.end(), tag) == entry.tags.end()) return false;
  }
  return !p.query.kind || *p.query.kind == entry.kind;
}

bool boosted(const PreparedQuery& p, const MemoryEntry& entry) {
  return p.query.prefer_semantic && entry.kind == MemoryKind::kSemantic;
}

// The token overlap of every entry by position, read from the entry index
// (1 for every entry when the query has no tokens).
std::vector<uint32_t> overlaps(MemoryStore& store, const std::vector<std::string>& tokens) {
  store.index.catch_up(store.entries);
  std::vector<uint32_t> lex(store.entries.size(), tokens.empty() ? 1 : 0);
  for (const std::string& token : tokens) {
    for (const EntryIndex::Posting& posting : store.index.postings(token)) {
      lex[posting.position] += posting.weight;
    }
  }
  return lex;
}

// Calls fn(position, lex) for every entry with an overlap, in list order.
// Scoring an entry reads its first cache line, a memory access each: the
// lines of the entries a few places ahead are requested early, so those
// accesses overlap instead of following one another.
template <class Fn>
void for_each_overlapping(const std::vector<MemoryEntry>& entries,
                          const std::vector<uint32_t>& lexes, Fn fn) {
  constexpr size_t kAhead = 8;
  std::vector<uint32_t> positions;
  for (uint32_t position = 0; position < lexes.size(); ++position) {
    if (lexes[position] != 0) positions.push_back(position);
  }
  for (size_t i = 0; i < positions.size(); ++i) {
    if (i + kAhead < positions.size()) __builtin_prefetch(&entries[positions[i + kAhead]]);
    fn(positions[i], lexes[positions[i]]);
  }
}

// A non-negative float as an integer score, truncated; infinity saturates.
uint64_t truncated_score(float value) {
  constexpr float kLimit = 18446744073709551616.0f;  // 2^64
  if (value >= kLimit) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

struct Ranked {
  uint64_t score;
  int64_t created_at_ms;
  uint32_t position;
};

// Highest score first, then the newest entry, then list order; the first
// `limit` hits are copied out.
std::vector<MemoryHit> sort_and_cut(std::vector<Ranked> ranked,
                                    const std::vector<MemoryEntry>& entries, uint64_t limit) {
  auto before = [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.created_at_ms != b.created_at_ms) return a.created_at_ms > b.created_at_ms;
    return a.position < b.position;
  };
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(limit, ranked.size()));
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep),
                    ranked.end(), before);
  std::vector<MemoryHit> hits;
  hits.reserve(keep);
  for (size_t i = 0; i < keep; ++i) hits.push_back({entries[ranked[i].position], ranked[i].score});
  return hits;
}

// out[k] = the dot product of `query` (n floats) with rows[k] (n floats each).
// Each product keeps one order of summation, whatever the machine: two
// running sums of eight lanes over blocks of sixteen floats, the lanes added
// pairwise, then the floats past the last block one by one. Four rows go
// through the loop together, so their sums run side by side instead of each
// waiting for the latency of its own additions; the AVX clone keeps the
// eight lanes in one register (no fused multiply-add: the clone is built
// without it, so products round as on the default one).
__attribute__((target_clones("avx", "default"))) void dot_products(const float* query, size_t n,
                                                                   const float* const* rows,
                                                                   size_t count, float* out) {
  using Lanes = float __attribute__((vector_size(32)));
  constexpr size_t kLanes = sizeof(Lanes) / sizeof(float);
  constexpr size_t kStep = 2 * kLanes;
  constexpr size_t kRows = 4;
  const size_t blocks_end = n / kStep * kStep;
  for (size_t k = 0; k < count; k += kRows) {
    // The last group repeats its last row to make up four.
    const float* group[kRows];
    for (size_t r = 0; r < kRows; ++r) group[r] = rows[std::min(k + r, count - 1)];
    Lanes s0[kRows] = {}, s1[kRows] = {};
    for (size_t i = 0; i < blocks_end; i += kStep) {
      Lanes a0, a1;
      std::memcpy(&a0, query + i, sizeof(Lanes));
      std::memcpy(&a1, query + i + kLanes, sizeof(Lanes));
      for (size_t r = 0; r < kRows; ++r) {
        Lanes b0, b1;
        std::memcpy(&b0, group[r] + i, sizeof(Lanes));
        std::memcpy(&b1, group[r] + i + kLanes, sizeof(Lanes));
        s0[r] += a0 * b0;
        s1[r] += a1 * b1;
      }
    }
    for (size_t r = 0; r < kRows && k + r < count; ++r) {
      const Lanes s = s0[r] + s1[r];
      float sum = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
      for (size_t i = blocks_end; i < n; ++i) sum += query[i] * group[r][i];
      out[k + r] = sum;
    }
  }
}

// The lexical and plain rankings: each filtered entry with an overlap gets
// score(entry, overlap boosted for semantic entries on request), or is
// dropped when that gives none; then sort and cut.
template <class Score>
std::vector<MemoryHit> rank_overlapping(MemoryStore& store, const MemorySearchQuery& query,
                                        int64_t now, Score score) {
  if (query.limit == 0) return {};
  const PreparedQuery p = prepare(query, now);
  const std::vector<uint32_t> lexes = overlaps(store, p.tokens);
  std::vector<Ranked> ranked;
  for_each_overlapping(store.entries, lexes, [&](uint32_t position, uint64_t lex) {
    const MemoryEntry& entry = store.entries[position];
    if (!passes_filter(entry, p)) return;
    std::optional<uint64_t> value = score(entry, lex + (boosted(p, entry) ? lex / 2 : 0));
    if (value) ranked.push_back({*value, entry.created_at_ms, position});
  });
  return sort_and_cut(std::move(ranked), store.entries, query.limit);
}

}  // namespace

bool memory_valid_at(const MemoryEntry& entry, int64_t t) {
  return entry.valid_from_ms.value_or(entry.created_at_ms) <= t &&
         (!entry.invalidated_at_ms || t < *entry.invalidated_at_ms);
}

uint64_t lexical_overlap_score(const MemoryEntry& entry,
                               const std::vector<std::string>& query_tokens) {
  if (query_tokens.empty()) return 1;
  const auto weights = entry_token_weights(entry);
  uint64_t score = 0;
  for (const std::string& token : query_tokens) {
    auto it = std::find_if(weights.begin(), weights.end(),
                           [&](const auto& w) { return w.first == token; });
    if (it != weights.end()) score += it->second;
  }
  return score;
}

float memory_decay_score(const MemoryEntry& entry, int64_t now) {
  const int64_t reference = entry.last_access_ms.value_or(entry.created_at_ms);
  // Ages beyond the 64-bit range (hand-edited times) decay to nothing.
  int64_t age = 0;
  if (__builtin_sub_overflow(now, reference, &age)) age = now > reference ? INT64_MAX : 0;
  age = std::max<int64_t>(age, 0);
  const float decay = std::exp2(-static_cast<float>(age) / kHalfLifeMs);
  const float use = 1.0f + kUseFactor * std::log(1.0f + static_cast<float>(entry.access_count));
  return std::fmax(entry.importance.value, 0.0f) * decay * use;
}

std::vector<MemoryHit> rank_memory_lexical(MemoryStore& store, const MemorySearchQuery& query,
                                           int64_t now) {
  return rank_overlapping(store, query, now, [now](const MemoryEntry& entry, uint64_t boosted_lex) {
    const float value =
        std::round(memory_decay_score(entry, now) * static_cast<float>(boosted_lex) * kMilli);
    return value > 0.0f ? std::optional<uint64_t>(truncated_score(value)) : std::nullopt;
  });
}

std::vector<MemoryHit> rank_memory_hybrid(MemoryStore& store, const MemorySearchQuery& query,
                                          std::vector<float> query_vector, int64_t now) {
  if (query.limit == 0) return {};
  float squares = 0.0f;
  for (float x : query_vector) squares += x * x;
  if (squares > 0.0f) {
    const float length = std::sqrt(squares);
    for (float& x : query_vector) x /= length;
  }
  const PreparedQuery p = prepare(query, now);
  const std::vector<uint32_t> lexes = overlaps(store, p.tokens);
  const std::span<const uint32_t> slots = store.index.vector_slots(store.entries, store.embeddings);

  // Each filtered entry with an overlap or a vector, and the rows whose
  // similarity to the query is worked out after the walk, all together.
  struct Candidate {
    uint32_t position;
    float prelim;
    float similarity;
  };
  std::vector<Candidate> filtered;
  std::vector<const float*> rows;
  std::vector<uint32_t> row_of;  // the index in `filtered` of each row
  filtered.reserve(store.entries.size());
  rows.reserve(store.entries.size());
  row_of.reserve(store.entries.size());
  float max_prelim = 0.0f;
  for (uint32_t position = 0; position < store.entries.size(); ++position) {
    const uint32_t slot = slots[position];
    const std::span<const float> row =
        slot == EmbeddingMap::kNoSlot ? std::span<const float>() : store.embeddings.vector(slot);
    const bool has_row = slot != EmbeddingMap::kNoSlot && row.size() == query_vector.size();
    const uint32_t lex = lexes[position];
    if (!has_row && lex == 0) continue;
    const MemoryEntry& entry = store.entries[position];
    if (!passes_filter(entry, p)) continue;
    float prelim = 0.0f;
    if (lex > 0) {
      const float lexf = static_cast<float>(lex) * (boosted(p, entry) ? kSemanticBoost : 1.0f);
      prelim = lexf * memory_decay_score(entry, now);
      max_prelim = std::max(max_prelim, prelim);
    }
    if (has_row) {
      rows.push_back(row.data());
      row_of.push_back(static_cast<uint32_t>(filtered.size()));
    }
    filtered.push_back({position, prelim, 0.0f});
  }
  std::vector<float> dots(rows.size());
  dot_products(query_vector.data(), query_vector.size(), rows.data(), rows.size(), dots.data());
  for (size_t r = 0; r < rows.size(); ++r) {
    // NaN (a broken stored vector) counts as no similarity.
    const float dot = dots[r];
    filtered[row_of[r]].similarity = dot > 0.0f ? std::min(dot, 1.0f) : 0.0f;
  }

  // An entry with neither overlap nor similarity comes to 0 and is dropped.
  std::vector<Ranked> ranked;
  ranked.reserve(filtered.size());
  for (const Candidate& c : filtered) {
    const float norm = max_prelim > 0.0f ? c.prelim / max_prelim : 0.0f;
    const float final_value = norm * kTokenWeight + c.similarity * kEmbeddingWeight;
    if (!(final_value > 0.0f)) continue;
    const MemoryEntry& entry = store.entries[c.position];
    ranked.push_back({truncated_score(final_value * kMilli), entry.created_at_ms, c.position});
  }
  return sort_and_cut(std::move(ranked), store.entries, query.limit);
}

std::vector<MemoryHit> rank_memory_plain(MemoryStore& store, const MemorySearchQuery& query,
                                         int64_t now) {
  return rank_overlapping(store, query, now, [](const MemoryEntry&, uint64_t boosted_lex) {
    return std::optional<uint64_t>(boosted_lex);
  });
}

nlohmann::json memory_hits_to_json(const std::vector<MemoryHit>& hits) {
  nlohmann::json out = nlohmann::json::array();
  for (const MemoryHit& hit : hits) {
    out.push_back({{"entry", memory_entry_to_value(hit.entry)}, {"score", hit.score}});
  }
  return out;
}

}  // namespace korvend::memory
