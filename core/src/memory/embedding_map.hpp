// The embedding index: entry id -> the vector the provider returned for it.
//
// Vectors are added or replaced, never removed. Every change (and every copy
// or move of the map) takes a new process-wide version number, so search can
// keep pointers to the stored vectors for as long as the version stays the
// same. Not thread-safe; it lives in the MemoryStore, under the memory lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvend::memory {

class EmbeddingMap {
 public:
  EmbeddingMap();
  EmbeddingMap(const EmbeddingMap& other);
  EmbeddingMap(EmbeddingMap&& other) noexcept;
  EmbeddingMap& operator=(const EmbeddingMap& other);
  EmbeddingMap& operator=(EmbeddingMap&& other) noexcept;

  // Stores the vector under the id, replacing an earlier one.
  void set(const std::string& id, std::vector<float> vector);
  // The vector stored under the id, or nullptr. Valid until version() changes.
  const std::vector<float>* find(std::string_view id) const;
  size_t size() const { return map_.size(); }
  uint64_t version() const { return version_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::vector<float>, Hash, std::equal_to<>> map_;
  uint64_t version_;
};

}  // namespace korvend::memory
