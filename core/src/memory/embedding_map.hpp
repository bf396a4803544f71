// The embedding index: entry id -> the vector the provider returned for it.
//
// The floats of all vectors sit in a few large blocks, each vector starting
// on a cache line, so the hybrid ranking reads them as one stream, the way a
// matrix-vector product reads its matrix, and storing one costs no
// allocation of its own. Each id has a slot, numbered from 0 in the order
// the ids first came; the slot stays the id's for the life of the map, so
// the entry index can keep each entry's slot instead of looking its id up at
// every search. Vectors are added or replaced, never removed; a replacement
// of the same length is written over the old one.
//
// A copy, a move or an assignment gives the map a new generation: slots kept
// from a map of another generation mean nothing here. Not thread-safe; it
// lives in the MemoryStore, under the memory lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvend::memory {

class EmbeddingMap {
 public:
  using Slot = uint32_t;
  static constexpr Slot kNoSlot = UINT32_MAX;

  EmbeddingMap();
  EmbeddingMap(const EmbeddingMap& other);
  EmbeddingMap(EmbeddingMap&& other) noexcept;
  EmbeddingMap& operator=(const EmbeddingMap& other);
  EmbeddingMap& operator=(EmbeddingMap&& other) noexcept;

  // Stores a copy of the vector under the id, replacing an earlier one.
  void set(const std::string& id, std::span<const float> vector);
  void set(const std::string& id, std::initializer_list<float> vector) {
    set(id, std::span<const float>(vector.begin(), vector.size()));
  }
  // The vector stored under the id, or nothing. Valid until the next set().
  std::optional<std::span<const float>> find(std::string_view id) const;

  // The id's slot, or kNoSlot.
  Slot slot_of(std::string_view id) const;
  // The id of a slot below size().
  const std::string& id_of(Slot slot) const { return *ids_[slot]; }
  // The vector of a slot below size(); valid until the next set().
  std::span<const float> vector(Slot slot) const {
    const Stored& s = stored_[slot];
    return {s.data, s.size};
  }

  // The number of ids, which is also the number of slots.
  size_t size() const { return stored_.size(); }
  uint64_t generation() const { return generation_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct AlignedDelete {
    void operator()(float* p) const { ::operator delete[](p, std::align_val_t{64}); }
  };
  struct Block {
    std::unique_ptr<float[], AlignedDelete> floats;
    size_t capacity = 0;
    size_t used = 0;
  };
  struct Stored {
    float* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;  // floats reserved at data, a whole number of cache lines
  };

  // Takes over what `other` holds, leaving it empty; both get a new generation.
  void take(EmbeddingMap& other) noexcept;
  // Room for `capacity` floats, in the last block or a new one.
  float* reserve(size_t capacity);
  // Moves every vector into fresh blocks, leaving out the room of replaced ones.
  void compact();

  std::unordered_map<std::string, Slot, Hash, std::equal_to<>> slots_;
  std::vector<const std::string*> ids_;  // by slot: the key in slots_
  std::vector<Stored> stored_;           // by slot
  std::vector<Block> blocks_;
  size_t live_ = 0;       // floats reserved for the stored vectors
  size_t abandoned_ = 0;  // floats left behind by replacements that did not fit
  uint64_t generation_;
};

}  // namespace korvend::memory
