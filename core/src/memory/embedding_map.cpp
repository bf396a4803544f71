#include "core/src/memory/embedding_map.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace korvend::memory {

namespace {

constexpr size_t kLineFloats = 64 / sizeof(float);
// Blocks grow from 16 KiB, doubling with what the map holds, to 1 MiB: a
// map of a few vectors stays small, and a large one wastes at most the end
// of each block that the next vector did not fit.
constexpr size_t kFirstBlockFloats = size_t{1} << 12;
constexpr size_t kBlockFloats = size_t{1} << 18;

uint64_t next_generation() {
  static std::atomic<uint64_t> counter{0};
  return ++counter;
}

// Room for n floats up to the next cache line.
size_t whole_lines(size_t n) { return (n + kLineFloats - 1) / kLineFloats * kLineFloats; }

}  // namespace

EmbeddingMap::EmbeddingMap() : generation_(next_generation()) {}

EmbeddingMap::EmbeddingMap(const EmbeddingMap& other) : EmbeddingMap() {
  ids_.reserve(other.size());
  stored_.reserve(other.size());
  for (Slot slot = 0; slot < other.size(); ++slot) set(other.id_of(slot), other.vector(slot));
}

EmbeddingMap::EmbeddingMap(EmbeddingMap&& other) noexcept : EmbeddingMap() { take(other); }

EmbeddingMap& EmbeddingMap::operator=(const EmbeddingMap& other) {
  if (this != &other) *this = EmbeddingMap(other);
  return *this;
}

EmbeddingMap& EmbeddingMap::operator=(EmbeddingMap&& other) noexcept {
  if (this != &other) take(other);
  return *this;
}

void EmbeddingMap::take(EmbeddingMap& other) noexcept {
  // The keys live in the map's nodes, which a move hands over as they are,
  // so ids_ stays valid.
  slots_ = std::move(other.slots_);
  ids_ = std::move(other.ids_);
  stored_ = std::move(other.stored_);
  blocks_ = std::move(other.blocks_);
  live_ = std::exchange(other.live_, 0);
  abandoned_ = std::exchange(other.abandoned_, 0);
  other.slots_.clear();
  other.ids_.clear();
  other.stored_.clear();
  other.blocks_.clear();
  generation_ = next_generation();
  other.generation_ = next_generation();
}

void EmbeddingMap::set(const std::string& id, std::span<const float> vector) {
  auto [it, added] = slots_.try_emplace(id, static_cast<Slot>(stored_.size()));
  if (added) {
    ids_.push_back(&it->first);
    stored_.emplace_back();
  }
  Stored& stored = stored_[it->second];
  if (vector.size() > stored.capacity) {
    abandoned_ += stored.capacity;
    live_ -= stored.capacity;
    stored.capacity = whole_lines(vector.size());
    stored.data = reserve(stored.capacity);
    live_ += stored.capacity;
  }
  // Blocks never move while a vector is added, so `vector` may be one of ours.
  std::copy(vector.begin(), vector.end(), stored.data);
  stored.size = vector.size();
  if (abandoned_ > live_) compact();
}

EmbeddingMap::Slot EmbeddingMap::slot_of(std::string_view id) const {
  auto it = slots_.find(id);
  return it == slots_.end() ? kNoSlot : it->second;
}

std::optional<std::span<const float>> EmbeddingMap::find(std::string_view id) const {
  const Slot slot = slot_of(id);
  if (slot == kNoSlot) return std::nullopt;
  return vector(slot);
}

float* EmbeddingMap::reserve(size_t capacity) {
  if (capacity == 0) return nullptr;
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < capacity) {
    size_t held = 0;
    for (const Block& block : blocks_) held += block.capacity;
    Block block;
    block.capacity = std::max(capacity, std::clamp(held, kFirstBlockFloats, kBlockFloats));
    block.floats.reset(static_cast<float*>(
        ::operator new[](block.capacity * sizeof(float), std::align_val_t{64})));
    blocks_.push_back(std::move(block));
  }
  Block& block = blocks_.back();
  float* room = block.floats.get() + block.used;
  block.used += capacity;
  return room;
}

void EmbeddingMap::compact() {
  const std::vector<Block> old = std::exchange(blocks_, {});
  live_ = 0;
  abandoned_ = 0;
  for (Stored& stored : stored_) {
    float* room = reserve(whole_lines(stored.size));
    std::copy_n(stored.data, stored.size, room);
    stored.data = room;
    stored.capacity = whole_lines(stored.size);
    live_ += stored.capacity;
  }
}

}  // namespace korvend::memory
