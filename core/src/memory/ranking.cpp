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

// GCC fuses a product with a later addition (fp-contract=fast) unless told
// not to, which would round otherwise than the clones without fused
// multiply-add; and it turns a loop of float selections into vector
// instructions only when floating-point exception flags, which nobody here
// reads, need not be kept. Clang fuses only within one expression (so the
// products below are statements of their own) and has no such function
// options.
#if defined(__clang__)
#define KORVEND_UNFUSED
#define KORVEND_NO_TRAPPING_MATH
#else
#define KORVEND_UNFUSED __attribute__((optimize("fp-contract=off")))
#define KORVEND_NO_TRAPPING_MATH __attribute__((optimize("no-trapping-math")))
#endif

// The query with its namespace, tags and text normalised as the filters and
// the overlap compare them.
struct PreparedQuery {
  const MemorySearchQuery& query;
  std::optional<std::string> namespace_;
  std::vector<std::string> tags;
  std::vector<std::string> tokens;
  int64_t valid_at = 0;
  // False when every entry passes: the vector walk then skips passes_filter
  // and the entry's load it costs (a few percent of a search). Set from the same
  // conditions passes_filter checks.
  bool filters = false;
};

PreparedQuery prepare(const MemorySearchQuery& query, int64_t now) {
  PreparedQuery p{query, std::nullopt, normalize_tags(query.tags),
                  core::tokenize_search_text(query.query), query.as_of_ms.value_or(now)};
  if (query.namespace_) p.namespace_ = normalize_namespace(*query.namespace_);
  p.filters = query.only_valid || p.namespace_ || !p.tags.empty() || query.kind;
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

// The best `limit` of the hits offered: highest score first, then the newest
// entry, then list order. Only a hit that can still make the cut has its
// entry read (for the creation time), so most offers cost one comparison.
class BestHits {
 public:
  BestHits(const std::vector<MemoryEntry>& entries, uint64_t limit)
      : entries_(entries), limit_(static_cast<size_t>(std::min<uint64_t>(limit, entries.size()))) {
    kept_.reserve(limit_);
  }

  // False when a hit of this score would not be kept, whatever its entry.
  bool would_keep(uint64_t score) const {
    return kept_.size() < limit_ || (limit_ > 0 && score >= kept_.front().score);
  }

  void offer(uint64_t score, uint32_t position) {
    if (kept_.size() == limit_) {
      if (limit_ == 0 || score < kept_.front().score) return;
      const Ranked hit{score, entries_[position].created_at_ms, position};
      if (!before(hit, kept_.front())) return;
      std::pop_heap(kept_.begin(), kept_.end(), before);
      kept_.back() = hit;
    } else {
      kept_.push_back({score, entries_[position].created_at_ms, position});
    }
    std::push_heap(kept_.begin(), kept_.end(), before);
  }

  // Copies of the kept entries, best first.
  std::vector<MemoryHit> take() && {
    std::sort_heap(kept_.begin(), kept_.end(), before);
    std::vector<MemoryHit> hits;
    hits.reserve(kept_.size());
    for (const Ranked& r : kept_) hits.push_back({entries_[r.position], r.score});
    return hits;
  }

 private:
  struct Ranked {
    uint64_t score;
    int64_t created_at_ms;
    uint32_t position;
  };
  static bool before(const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.created_at_ms != b.created_at_ms) return a.created_at_ms > b.created_at_ms;
    return a.position < b.position;
  }

  const std::vector<MemoryEntry>& entries_;
  size_t limit_;
  std::vector<Ranked> kept_;  // a heap whose front is the worst kept hit
};

// out[k] = the dot product of `query` (n floats) with rows[k] (n floats each).
// Each product keeps one order of summation, whatever the machine: sixteen
// running sums, one for each float of a block of sixteen, the sums of lanes
// i and i + 8 added, those eight added pairwise, then the floats past the
// last block one by one. Four rows go through the loop together, so their
// sums run side by side instead of each waiting for the latency of its own
// additions, and the lines of the next four rows are requested while these
// are summed. A row's sixteen sums are held in vectors as wide as the
// processor's registers (sixteen floats with AVX-512, eight with AVX, four
// without), one function for each width: one vector wider than the registers
// would be kept in memory, each addition a store and a reload, which made
// the ranking three times as slow on machines without AVX-512. No product is
// fused with its addition (KORVEND_UNFUSED), so every width rounds alike.
using Lanes16 = float __attribute__((vector_size(64)));
using Lanes8 = float __attribute__((vector_size(32)));
using Lanes4 = float __attribute__((vector_size(16)));

template <class Lanes>
__attribute__((always_inline)) KORVEND_UNFUSED inline void dot_products_of_width(
    const float* query, size_t n, const float* const* rows, size_t count, float* out) {
  constexpr size_t kBlock = 16;
  constexpr size_t kWidth = sizeof(Lanes) / sizeof(float);
  constexpr size_t kParts = kBlock / kWidth;
  constexpr size_t kRows = 4;
  const size_t blocks_end = n / kBlock * kBlock;
  for (size_t k = 0; k < count; k += kRows) {
    // The last group repeats its last row to make up four.
    const float* group[kRows];
    const float* next[kRows];
    for (size_t r = 0; r < kRows; ++r) {
      group[r] = rows[std::min(k + r, count - 1)];
      next[r] = rows[std::min(k + kRows + r, count - 1)];
    }
    // Row r's sum of lane j is sums[r][j / kWidth][j % kWidth]. The loops
    // are unrolled and each vector loaded on its own, so that the sums stay
    // in registers.
    Lanes sums[kRows][kParts] = {};
    for (size_t i = 0; i < blocks_end; i += kBlock) {
#pragma GCC unroll 4
      for (size_t r = 0; r < kRows; ++r) {
        __builtin_prefetch(next[r] + i);
#pragma GCC unroll 4
        for (size_t part = 0; part < kParts; ++part) {
          Lanes a;
          Lanes b;
          std::memcpy(&a, query + i + part * kWidth, sizeof a);
          std::memcpy(&b, group[r] + i + part * kWidth, sizeof b);
          const Lanes product = a * b;
          sums[r][part] += product;
        }
      }
    }
    for (size_t r = 0; r < kRows && k + r < count; ++r) {
      auto lane = [&](size_t j) { return sums[r][j / kWidth][j % kWidth]; };
      float s[kBlock / 2];
      for (size_t j = 0; j < kBlock / 2; ++j) s[j] = lane(j) + lane(j + kBlock / 2);
      float sum = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
      for (size_t i = blocks_end; i < n; ++i) {
        const float product = query[i] * group[r][i];
        sum += product;
      }
      out[k + r] = sum;
    }
  }
}

#if defined(__x86_64__)
__attribute__((target("avx512f"))) KORVEND_UNFUSED void dot_products_avx512(
    const float* query, size_t n, const float* const* rows, size_t count, float* out) {
  dot_products_of_width<Lanes16>(query, n, rows, count, out);
}
__attribute__((target("avx"))) KORVEND_UNFUSED void dot_products_avx(const float* query, size_t n,
                                                                     const float* const* rows,
                                                                     size_t count, float* out) {
  dot_products_of_width<Lanes8>(query, n, rows, count, out);
}
#endif
KORVEND_UNFUSED void dot_products_plain(const float* query, size_t n, const float* const* rows,
                                        size_t count, float* out) {
  dot_products_of_width<Lanes4>(query, n, rows, count, out);
}

using DotProducts = void (*)(const float*, size_t, const float* const*, size_t, float*);

// The widest of the above that the processor runs, chosen once.
DotProducts pick_dot_products() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return dot_products_avx512;
  if (__builtin_cpu_supports("avx")) return dot_products_avx;
#endif
  return dot_products_plain;
}

void dot_products(const float* query, size_t n, const float* const* rows, size_t count,
                  float* out) {
  static const DotProducts chosen = pick_dot_products();
  chosen(query, n, rows, count, out);
}

// The final values of hybrid candidates times 1000 (milli), from their
// shares of the token part (norms) and the dot products of their vectors,
// and whether each counts (hit: above 0; 0 or less, or NaN, drops it). Half
// of the candidates of a query come to nothing, at random: written as
// selections, not branches, and compiled without trapping math
// (KORVEND_NO_TRAPPING_MATH), the loop becomes vector instructions instead
// of mispredicted jumps.
KORVEND_NO_TRAPPING_MATH void hybrid_values(const float* norms, const float* dots, size_t count,
                                            float* milli, uint32_t* hit) {
  for (size_t r = 0; r < count; ++r) {
    // NaN (a broken stored vector) counts as no similarity.
    float similarity = dots[r] > 0.0f ? dots[r] : 0.0f;
    similarity = similarity < 1.0f ? similarity : 1.0f;
    const float final_value = norms[r] * kTokenWeight + similarity * kEmbeddingWeight;
    milli[r] = (final_value > 0.0f ? final_value : 0.0f) * kMilli;
    hit[r] = final_value > 0.0f;
  }
}

#undef KORVEND_UNFUSED
#undef KORVEND_NO_TRAPPING_MATH

// The lexical and plain rankings: each filtered entry with an overlap gets
// score(entry, overlap boosted for semantic entries on request), or is
// dropped when that gives none; then sort and cut.
template <class Score>
std::vector<MemoryHit> rank_overlapping(MemoryStore& store, const MemorySearchQuery& query,
                                        int64_t now, Score score) {
  if (query.limit == 0) return {};
  const PreparedQuery p = prepare(query, now);
  const std::vector<uint32_t> lexes = overlaps(store, p.tokens);
  BestHits best(store.entries, query.limit);
  for_each_overlapping(store.entries, lexes, [&](uint32_t position, uint64_t lex) {
    const MemoryEntry& entry = store.entries[position];
    if (!passes_filter(entry, p)) return;
    std::optional<uint64_t> value = score(entry, lex + (boosted(p, entry) ? lex / 2 : 0));
    if (value) best.offer(*value, position);
  });
  return std::move(best).take();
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

  // The token part first, as the lexical ranking walks: each filtered entry
  // with an overlap and its preliminary score, in list order, and the
  // largest of those, which every candidate's share is scaled to.
  struct Overlapping {
    uint32_t position;
    float prelim;
  };
  std::vector<Overlapping> overlapping;
  float max_prelim = 0.0f;
  for_each_overlapping(store.entries, lexes, [&](uint32_t position, uint32_t lex) {
    const MemoryEntry& entry = store.entries[position];
    if (!passes_filter(entry, p)) return;
    const float lexf = static_cast<float>(lex) * (boosted(p, entry) ? kSemanticBoost : 1.0f);
    const float prelim = lexf * memory_decay_score(entry, now);
    max_prelim = std::max(max_prelim, prelim);
    overlapping.push_back({position, prelim});
  });

  // Then one walk over all entries in list order. A candidate whose vector
  // has the query's length waits in a batch for its similarity, so the
  // stored vectors, which lie in the order they were stored (mostly the
  // list's), are read as one stream; any other candidate has none.
  BestHits best(store.entries, query.limit);
  auto offer = [&](uint32_t hit, float milli, uint32_t position) {
    const uint64_t score = truncated_score(milli);
    if (hit & best.would_keep(score)) best.offer(score, position);
  };
  const size_t dimensions = query_vector.size();
  constexpr size_t kBatch = 64;
  const float* rows[kBatch];
  uint32_t row_positions[kBatch];
  float row_norms[kBatch];
  float dots[kBatch];
  size_t batched = 0;
  auto flush = [&] {
    dot_products(query_vector.data(), dimensions, rows, batched, dots);
    float milli[kBatch];
    uint32_t hit[kBatch];
    hybrid_values(row_norms, dots, batched, milli, hit);
    for (size_t r = 0; r < batched; ++r) offer(hit[r], milli[r], row_positions[r]);
    batched = 0;
  };
  const auto count = static_cast<uint32_t>(store.entries.size());
  const EmbeddingMap& embeddings = store.embeddings;
  auto next_overlapping = overlapping.cbegin();
  for (uint32_t position = 0; position < count; ++position) {
    const bool overlap = lexes[position] != 0;
    float norm = 0.0f;
    if (overlap) {
      // Kept above only if it passed the filter.
      if (next_overlapping == overlapping.cend() || next_overlapping->position != position) {
        continue;
      }
      const float prelim = (next_overlapping++)->prelim;
      norm = max_prelim > 0.0f ? prelim / max_prelim : 0.0f;
    }
    const uint32_t slot = slots[position];
    const std::span<const float> row =
        slot == EmbeddingMap::kNoSlot ? std::span<const float>() : embeddings.vector(slot);
    if (slot == EmbeddingMap::kNoSlot || row.size() != dimensions) {
      if (!overlap) continue;
      const float no_similarity = 0.0f;
      float milli;
      uint32_t hit;
      hybrid_values(&norm, &no_similarity, 1, &milli, &hit);
      offer(hit, milli, position);
      continue;
    }
    if (!overlap && p.filters && !passes_filter(store.entries[position], p)) continue;
    rows[batched] = row.data();
    row_positions[batched] = position;
    row_norms[batched] = norm;
    if (++batched == kBatch) flush();
  }
  if (batched > 0) flush();
  return std::move(best).take();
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
