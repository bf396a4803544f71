#include "core/src/memory/embedding_map.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace korvend::memory {
namespace {

using Model = std::map<std::string, std::vector<float>>;

// Every id of the model is found with its vector, in the slot it first got.
void expect_holds(const EmbeddingMap& map, const Model& model,
                  const std::map<std::string, EmbeddingMap::Slot>& slots, const std::string& when) {
  ASSERT_EQ(map.size(), model.size()) << when;
  for (const auto& [id, vector] : model) {
    std::optional<std::span<const float>> found = map.find(id);
    ASSERT_TRUE(found) << when << " " << id;
    EXPECT_EQ(std::vector<float>(found->begin(), found->end()), vector) << when << " " << id;
    EXPECT_EQ(map.slot_of(id), slots.at(id)) << when << " " << id;
    EXPECT_EQ(map.id_of(slots.at(id)), id) << when << " " << id;
  }
  EXPECT_FALSE(map.find("never stored")) << when;
  EXPECT_EQ(map.slot_of("never stored"), EmbeddingMap::kNoSlot) << when;
}

// Vectors added and replaced by others of the same, a shorter and a longer
// length, enough of them to fill several blocks and to make the map move
// its vectors together again, one far larger than a block, and an empty one.
TEST(EmbeddingMapTest, HoldsWhatWasSetThroughReplacementsCopiesAndMoves) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  auto vector_of = [&](size_t length) {
    std::vector<float> v(length);
    for (float& x : v) x = value(rng);
    return v;
  };
  const size_t lengths[] = {0, 1, 3, 16, 17, 384, 1536, 300'000};

  EmbeddingMap map;
  Model model;
  std::map<std::string, EmbeddingMap::Slot> slots;
  auto set = [&](const std::string& id, std::vector<float> v) {
    map.set(id, v);
    slots.try_emplace(id, static_cast<EmbeddingMap::Slot>(slots.size()));
    model[id] = std::move(v);
  };
  // Vectors that keep growing leave their room behind, until the map moves
  // everything together again.
  for (size_t length = 1; length < 3000; length += 97) {
    set("grows" + std::to_string(length % 3), vector_of(length));
    expect_holds(map, model, slots, "growing to " + std::to_string(length));
  }
  for (int i = 0; i < 2000; ++i) {
    // Mostly new ids at first, then mostly replacements.
    const bool fresh = model.empty() || rng() % 2000 > static_cast<unsigned>(i);
    const std::string id = "id" + std::to_string(fresh ? i : static_cast<int>(rng() % (i + 1)));
    const size_t length = rng() % 50 == 0 ? lengths[rng() % std::size(lengths)] : 384;
    set(id, vector_of(rng() % 3 == 0 ? length : (model.contains(id) ? model[id].size() : length)));
  }
  expect_holds(map, model, slots, "after the writes");

  // A vector taken from the map itself.
  const std::vector<float> first = model.begin()->second;
  map.set("copied in", *map.find(model.begin()->first));
  slots.try_emplace("copied in", static_cast<EmbeddingMap::Slot>(slots.size()));
  model["copied in"] = first;
  expect_holds(map, model, slots, "after a vector of its own");

  EmbeddingMap copy = map;
  EXPECT_NE(copy.generation(), map.generation());
  expect_holds(copy, model, slots, "the copy");
  copy.set("id0", {9.0f});
  expect_holds(map, model, slots, "the original after a change to the copy");

  const uint64_t before = map.generation();
  EmbeddingMap moved = std::move(map);
  expect_holds(moved, model, slots, "the moved-to map");
  EXPECT_NE(moved.generation(), before);
  EXPECT_EQ(map.size(), 0u);  // left empty
  EXPECT_NE(map.generation(), before);
  map.set("again", {1.0f, 2.0f});
  EXPECT_EQ(map.slot_of("again"), 0u);

  const EmbeddingMap& same = moved;
  moved = same;
  expect_holds(moved, model, slots, "after a self-assignment");
}

}  // namespace
}  // namespace korvend::memory
