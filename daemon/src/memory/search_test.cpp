/*
 * Tests the agent side's memory search against three in-memory entries, with a fake HTTP provider
 * standing in for the embedding model. A test calls start() first, which builds the state with or
 * without an embedder and fills the store, then runs searches to completion on the runtime.
 * Results are checked both in the returned hits and in the stored entries, because the hits are
 * copied before the access bookkeeping changes the store.
 */
#include "daemon/src/memory/search.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"
#include "base/src/clock.hpp"
#include "daemon/src/state_testing.hpp"
#include "tests/support/fake_provider.hpp"

namespace korvend::daemon {
namespace {

using korvend::testing::embeddings_answer;
using korvend::testing::FakeAnswer;
using korvend::testing::FakeProvider;
using korvend::testing::kEmbeddingsPath;

memory::MemoryEntry entry(std::string id, std::string content, uint32_t access_count = 0) {
  memory::MemoryEntry e;
  e.id = std::move(id);
  e.namespace_ = "default";
  e.content = std::move(content);
  e.metadata = nlohmann::json::object();
  e.created_at_ms = now_ms();
  e.access_count = access_count;
  return e;
}

// The default limit of 10 exceeds the three stored entries, so it cuts nothing off.
memory::MemorySearchQuery query(std::string text, uint64_t limit = 10) {
  memory::MemorySearchQuery q;
  q.query = std::move(text);
  q.limit = limit;
  return q;
}

class SearchMemoryTest : public ::testing::Test {
 protected:
  // The state, with an embedder at the fake provider when `embedding`.
  void start(bool embedding) {
    // The extra slashes check that the base URL is joined cleanly: the request target is later
    // expected to be exactly /v1/embeddings.
    state_ = embedding ? testing::make_test_state_with_embedder(
                             tmp_.path(), fake_.base_url() + "///", "emb-small")
                       : testing::make_test_state(tmp_.path());
    ASSERT_EQ(state_.memory->embedder().has_value(), embedding);
    auto store = state_.memory->try_lock();
    (*store)->entries = {entry("a", "funding rates", std::numeric_limits<uint32_t>::max()),
                         entry("b", "funding"), entry("c", "other")};
    (*store)->embeddings.set("c", {0.5f, 0.0f});
  }

  std::vector<memory::MemoryHit> search(memory::MemorySearchQuery q) {
    return async_test::run_with_deadline(runtime_, search_memory(state_, std::move(q)));
  }
  std::vector<std::pair<std::string, uint64_t>> scores(memory::MemorySearchQuery q) {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (const memory::MemoryHit& hit : search(std::move(q)))
      out.emplace_back(hit.entry.id, hit.score);
    return out;
  }
  // Returns a copy, taken under a lock that must be free at the time. It is, since search() has
  // finished before it returns.
  memory::MemoryEntry stored(size_t i) { return (*state_.memory->try_lock())->entries[i]; }

  korvend::testing::TempDir tmp_;
  FakeProvider fake_;
  Runtime runtime_;
  AppState state_;
};

TEST_F(SearchMemoryTest, ReturnedEntriesAreMarkedAccessedAfterTheCopy) {
  start(false);
  const int64_t before = now_ms();
  std::vector<memory::MemoryHit> hits = search(query("funding"));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].entry.id, "a");  // much used
  EXPECT_EQ(hits[1].entry.id, "b");
  EXPECT_EQ(hits[1].entry.access_count, 0u);
  EXPECT_FALSE(hits[1].entry.last_access_ms);

  // The entry started at the maximum, where one more increment would wrap to 0.
  EXPECT_EQ(stored(0).access_count, std::numeric_limits<uint32_t>::max());  // saturated
  EXPECT_EQ(stored(1).access_count, 1u);
  ASSERT_TRUE(stored(1).last_access_ms);
  EXPECT_GE(*stored(1).last_access_ms, before);
  EXPECT_LE(*stored(1).last_access_ms, now_ms());
  // The search time is read once per search, so entries returned together carry the same stamp.
  EXPECT_EQ(stored(0).last_access_ms, stored(1).last_access_ms);
  EXPECT_EQ(stored(2).access_count, 0u);

  // The hit shows the count left by the first search, 1, while the store moves on to 2. The search
  // with limit 0 returns nothing and so leaves it at 2.
  EXPECT_EQ(search(query("funding")).back().entry.access_count, 1u);
  EXPECT_TRUE(search(query("funding", 0)).empty());
  EXPECT_EQ(stored(1).access_count, 2u);
}

// The expected scores fit 700 parts for overlap relative to the best and 300 for similarity: a
// gets 700, c gets 300 * 0.5 = 150, and b gets 700 * 2 / 10.87 = 128.8, cut to 128.
TEST_F(SearchMemoryTest, TheQueryVectorSelectsTheHybridRanking) {
  start(true);
  fake_.enqueue(kEmbeddingsPath, embeddings_answer({{2.0, 0.0}}));
  // "c" has no overlap but a vector of similarity 0.5; "a" has the best
  // weighted overlap (much used), "b" 2 / 10.87 of it.
  EXPECT_EQ(scores(query("funding")),
            (std::vector<std::pair<std::string, uint64_t>>{{"a", 700}, {"c", 150}, {"b", 128}}));
  // One request for three entries: a search embeds the query text only and uses the vectors
  // already stored.
  ASSERT_EQ(fake_.requests_to(kEmbeddingsPath).size(), 1u);
  EXPECT_EQ(fake_.requests_to(kEmbeddingsPath)[0].body,
            R"({"input":"funding","model":"emb-small"})");
  EXPECT_EQ(fake_.requests_to(kEmbeddingsPath)[0].target, "/v1/embeddings");

  // The query is embedded even for no hits; a failed embedding ranks lexically.
  fake_.enqueue(kEmbeddingsPath, embeddings_answer({{1.0, 0.0}}));
  EXPECT_TRUE(search(query("funding", 0)).empty());
  EXPECT_EQ(fake_.requests_to(kEmbeddingsPath).size(), 2u);
  fake_.enqueue(kEmbeddingsPath, FakeAnswer::text(502, "<html>down</html>", "text/html"));
  auto lexical = scores(query("funding"));
  // Without a query vector c drops out, as it shares no word with the query.
  ASSERT_EQ(lexical.size(), 2u);
  // Only the hybrid search counted b before this one, as limit 0 returned nothing. The score fits
  // 2 + 0.4 * ln(1 + 1) = 2.277, in thousandths.
  EXPECT_EQ(lexical[1], (std::pair<std::string, uint64_t>{"b", 2277}));  // used once
}

}  // namespace
}  // namespace korvend::daemon
