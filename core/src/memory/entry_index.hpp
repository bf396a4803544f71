// What search needs of the memory entries, worked out once per entry instead
// of at every search: for each token, the entries whose content or tags hold
// it with the token's weight there (2 in the content, 1 in the tags, 3 in
// both), and the position of the first entry of each id.
//
// The index follows an append-only entry list: catch_up() indexes the
// entries added since its last call. It also keeps the slot of each entry's
// stored vector, for the hybrid ranking. Not thread-safe; it lives in the
// MemoryStore and is used under the memory lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvend::memory {

struct MemoryEntry;
class EmbeddingMap;

// The search tokens of an entry with their weights, in order of first
// appearance (content tokens first).
std::vector<std::pair<std::string, uint32_t>> entry_token_weights(const MemoryEntry& entry);

class EntryIndex {
 public:
  struct Posting {
    uint32_t position;  // in the entry list
    uint32_t weight;
  };

  // Indexes entries[indexed..). A list that is shorter than what was indexed,
  // or whose last indexed entry now has another id, was replaced: it is
  // indexed again from the start.
  void catch_up(const std::vector<MemoryEntry>& entries);

  // The entries holding `token`, by ascending position.
  std::span<const Posting> postings(std::string_view token) const;

  // The position of the first entry with this id.
  std::optional<size_t> first_with_id(std::string_view id) const;

  // The slot in `embeddings` of each indexed entry's vector by position
  // (EmbeddingMap::kNoSlot: none). Entries indexed since the last call are
  // looked up, and so are the ids that got their first vector since then;
  // a map of another generation is looked up afresh.
  std::span<const uint32_t> vector_slots(const std::vector<MemoryEntry>& entries,
                                         const EmbeddingMap& embeddings);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

  size_t indexed_ = 0;
  std::string last_id_;
  Map<std::vector<Posting>> postings_;
  Map<uint32_t> first_by_id_;
  Map<std::vector<uint32_t>> later_by_id_;  // positions of an id after its first, rarely any
  std::vector<uint32_t> slots_;
  uint64_t slots_generation_ = 0;
  size_t slots_seen_ = 0;  // the map's slots that slots_ accounts for
};

}  // namespace korvend::memory
