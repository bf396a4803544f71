#include "core/src/memory/embedding_map.hpp"

#include <atomic>
#include <utility>

namespace korvend::memory {

namespace {

uint64_t next_version() {
  static std::atomic<uint64_t> counter{0};
  return ++counter;
}

}  // namespace

EmbeddingMap::EmbeddingMap() : version_(next_version()) {}
EmbeddingMap::EmbeddingMap(const EmbeddingMap& other)
    : map_(other.map_), version_(next_version()) {}
EmbeddingMap::EmbeddingMap(EmbeddingMap&& other) noexcept
    : map_(std::move(other.map_)), version_(next_version()) {
  other.version_ = next_version();
}

EmbeddingMap& EmbeddingMap::operator=(const EmbeddingMap& other) {
  map_ = other.map_;
  version_ = next_version();
  return *this;
}

EmbeddingMap& EmbeddingMap::operator=(EmbeddingMap&& other) noexcept {
  map_ = std::move(other.map_);
  version_ = next_version();
  other.version_ = next_version();
  return *this;
}

void EmbeddingMap::set(const std::string& id, std::vector<float> vector) {
  map_.insert_or_assign(id, std::move(vector));
  version_ = next_version();
}

const std::vector<float>* EmbeddingMap::find(std::string_view id) const {
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : &it->second;
}

}  // namespace korvend::memory
