/*
 * Turns entries into weighted search tokens and keeps tables that lead from tokens and ids to
 * positions in the entry list. catch_up must run before the lookups: they know only the first
 * indexed_ entries, and vector_slots reads the caller's list up to that count. Ranking uses one
 * position for both the posting weights and the vector slots, so both must come from the same
 * list.
 */
#include "core/src/memory/entry_index.hpp"

#include <algorithm>

#include "core/src/memory/embedding_map.hpp"
#include "core/src/memory/records.hpp"
#include "core/src/memory/search_tokens.hpp"

namespace korvend::memory {

namespace {

constexpr uint32_t kContentWeight = 2;
constexpr uint32_t kTagWeight = 1;

}  // namespace

std::vector<std::pair<std::string, uint32_t>> entry_token_weights(const MemoryEntry& entry) {
  std::vector<std::pair<std::string, uint32_t>> out;
  for (std::string& token : core::tokenize_search_text(entry.content)) {
    out.emplace_back(std::move(token), kContentWeight);
  }
  // Elements before this count are content tokens, those from it on are tag tokens. The boundary
  // is kept as a number because emplace_back may move the vector and invalidate iterators.
  const size_t content_count = out.size();
  for (const std::string& tag : entry.tags) {
    for (std::string& token : core::tokenize_search_text(tag)) {
      auto end = out.begin() + static_cast<std::ptrdiff_t>(content_count);
      auto in_content = std::find_if(out.begin(), end, [&](auto& p) { return p.first == token; });
      if (in_content != end) {
        // Assigned, not added: a content token that turns up in two tags goes 2, 3, 3 and does not
        // reach 4.
        in_content->second = kContentWeight + kTagWeight;
        continue;
      }
      // The tag set is a union: a token of two tags counts once.
      auto in_tags = std::find_if(end, out.end(), [&](auto& p) { return p.first == token; });
      if (in_tags == out.end()) out.emplace_back(std::move(token), kTagWeight);
    }
  }
  return out;
}

void EntryIndex::catch_up(const std::vector<MemoryEntry>& entries) {
  // The size test comes first and keeps entries[indexed_ - 1] in range.
  if (entries.size() < indexed_ || (indexed_ > 0 && entries[indexed_ - 1].id != last_id_)) {
    *this = EntryIndex();
  }
  for (size_t i = indexed_; i < entries.size(); ++i) {
    const auto position = static_cast<uint32_t>(i);
    for (auto& [token, weight] : entry_token_weights(entries[i])) {
      postings_[std::move(token)].push_back({position, weight});
    }
    if (!first_by_id_.try_emplace(entries[i].id, position).second) {
      later_by_id_[entries[i].id].push_back(position);
    }
  }
  indexed_ = entries.size();
  if (indexed_ > 0) last_id_ = entries[indexed_ - 1].id;
}

// The span points into the index's own vector, so a later catch_up may invalidate it.
std::span<const EntryIndex::Posting> EntryIndex::postings(std::string_view token) const {
  auto it = postings_.find(token);
  if (it == postings_.end()) return {};
  return it->second;
}

std::optional<size_t> EntryIndex::first_with_id(std::string_view id) const {
  auto it = first_by_id_.find(id);
  if (it == first_by_id_.end()) return std::nullopt;
  return it->second;
}

std::span<const uint32_t> EntryIndex::vector_slots(const std::vector<MemoryEntry>& entries,
                                                   const EmbeddingMap& embeddings) {
  // With slots_ empty and slots_seen_ at the full size, the middle loop has nothing to do and the
  // last one looks up every indexed entry again.
  if (slots_generation_ != embeddings.generation()) {
    slots_.clear();
    slots_generation_ = embeddings.generation();
    slots_seen_ = embeddings.size();
  }
  // A new slot is a new id: the entries of that id looked up before have it.
  for (; slots_seen_ < embeddings.size(); ++slots_seen_) {
    const auto slot = static_cast<EmbeddingMap::Slot>(slots_seen_);
    const std::string& id = embeddings.id_of(slot);
    auto first = first_by_id_.find(id);
    // Positions past slots_ are left to the last loop. Positions are indexed in ascending order,
    // so when an id's first one is past the end, its later ones are too.
    if (first == first_by_id_.end() || first->second >= slots_.size()) continue;
    slots_[first->second] = slot;
    if (auto later = later_by_id_.find(id); later != later_by_id_.end()) {
      for (uint32_t position : later->second) {
        if (position < slots_.size()) slots_[position] = slot;
      }
    }
  }
  for (size_t i = slots_.size(); i < indexed_; ++i) {
    slots_.push_back(embeddings.slot_of(entries[i].id));
  }
  return slots_;
}

}  // namespace korvend::memory
