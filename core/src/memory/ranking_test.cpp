/*
 * Checks the scores and the order that the three memory rankings give for in-memory stores, and
 * that results follow a store whose entries and vectors change between searches. Helpers build
 * entries and queries around one fixed time and reduce hits to (id, score) pairs in rank order.
 * Scoring, filters and ties are tested against written-out figures; random data is tested against
 * a second computation made in the test itself. Several tests search one store repeatedly, so the
 * sequence of additions, replacements and searches in them is part of what they test.
 */
#include "core/src/memory/ranking.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>

#include "base/src/json_writer.hpp"
#include "core/src/memory/search_tokens.hpp"

namespace korvend::memory {
namespace {

// Passed to the rankings as `now` so that ages, and with them the decay, do not depend on the
// clock. An entry created at this moment has age 0 and a decay of 1.
constexpr int64_t kRankingNow = 1'700'000'000'000;
// In milliseconds; seven of these make 604,800,000, exactly kDecayHalfLifeMs, so an entry of age 7
// * kDay scores half.
constexpr int64_t kDay = 86'400'000;

// Tags and content are stored exactly as given, without normalising, so callers pass tags already
// lower-case and sorted. Fields not set here keep the MemoryEntry defaults, and several expected
// scores lean on them: importance 1, access count 0, kind episodic.
MemoryEntry entry(std::string id, std::string content, std::vector<std::string> tags = {},
                  int64_t created_at_ms = kRankingNow) {
  MemoryEntry e;
  e.id = std::move(id);
  e.namespace_ = "default";
  e.content = std::move(content);
  e.tags = std::move(tags);
  e.metadata = nlohmann::json::object();
  e.created_at_ms = created_at_ms;
  return e;
}

// Filters and the semantic boost stay at their defaults. A test that expects all matches must pass
// a limit no smaller than the store, because the default cuts at 10.
MemorySearchQuery query(std::string text, uint64_t limit = 10) {
  MemorySearchQuery q;
  q.query = std::move(text);
  q.limit = limit;
  return q;
}

// Keeps rank order, so comparing the result with a literal list checks the sort and the cut as
// well as the scores.
std::vector<std::pair<std::string, uint64_t>> scores(const std::vector<MemoryHit>& hits) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const MemoryHit& hit : hits) out.emplace_back(hit.entry.id, hit.score);
  return out;
}
using Scores = std::vector<std::pair<std::string, uint64_t>>;

TEST(MemoryRankingTest, OverlapCountsContentTwiceAndTagsOnce) {
  const MemoryEntry e = entry("m", "breakout strategy works", {"strategy"});
  // "breakout" is in the content (2); "strategy" is in the content and is the tag (2 + 1): 5 in
  // all. Case, the double space and the punctuation of the query make no difference once it is
  // tokenized.
  EXPECT_EQ(lexical_overlap_score(e, core::tokenize_search_text("Breakout  strategy!")), 5u);
  EXPECT_EQ(lexical_overlap_score(e, {}), 1u);
  EXPECT_EQ(lexical_overlap_score(e, {"nothing"}), 0u);
  // A token of two tags counts once.
  EXPECT_EQ(lexical_overlap_score(entry("t", "x", {"risk", "risk-limit"}), {"risk"}), 1u);

  MemoryStore store;
  store.entries = {e};
  // The plain ranking applies no decay and no factor of 1000, so the hit carries the bare overlap
  // of 5.
  EXPECT_EQ(scores(rank_memory_plain(store, query("Breakout  strategy!"), kRankingNow)),
            (Scores{{"m", 5}}));
}

// The query tokens are a, b and c. Content "a" gives 2 and the tag "c" gives 1, so the fresh case
// is 3 x 1000 = 3000 and seven days halve it to 1500. One access gives 1 x (1 + 0.2 ln 2) =
// 1.1386, which must round to 1139, not truncate to 1138. The boosted 3 x 1.5 = 4.5 counts as 4
// here, hence 4000; the hybrid ranking keeps such fractions.
TEST(MemoryRankingTest, LexicalFigures) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr auto kEpisodic = MemoryKind::kEpisodic;
  constexpr auto kSemantic = MemoryKind::kSemantic;
  struct Case {
    const char* name;
    std::string content;  // the query is "a b c"; the one tag is "c"
    // May be negative: the entry is then created after `now`, and its age must count as 0. Letting
    // the decay run backwards by a day would give about 3312 instead of 3000.
    int64_t age_ms;
    uint32_t access_count;
    float importance;
    MemoryKind kind;
    bool prefer_semantic;
    // No value means the entry must be missing from the result, not present with a score of 0.
    std::optional<uint64_t> score;
  } cases[] = {
      {"lex 3 fresh", "a", 0, 0, 1.0f, kEpisodic, false, 3000},
      {"seven days", "a", 7 * kDay, 0, 1.0f, kEpisodic, false, 1500},
      {"a future entry is fresh", "a", -kDay, 0, 1.0f, kEpisodic, false, 3000},
      {"used once, lex 1", "x", 0, 1, 1.0f, kEpisodic, false, 1139},
      {"importance 0", "a b", 0, 0, 0.0f, kEpisodic, false, std::nullopt},
      {"negative importance", "a b", 0, 0, -2.0f, kEpisodic, false, std::nullopt},
      {"NaN importance", "a b", 0, 0, kNaN, kEpisodic, false, std::nullopt},
      {"semantic boost", "a", 0, 0, 1.0f, kSemantic, true, 4000},
      {"no boost unasked", "a", 0, 0, 1.0f, kSemantic, false, 3000},
  };
  for (const Case& c : cases) {
    MemoryStore store;
    MemoryEntry e = entry("m", c.content, {"c"}, kRankingNow - c.age_ms);
    e.access_count = c.access_count;
    e.importance = c.importance;
    e.kind = c.kind;
    store.entries = {e};
    MemorySearchQuery q = query("a b c");
    q.prefer_semantic = c.prefer_semantic;
    std::vector<MemoryHit> hits = rank_memory_lexical(store, q, kRankingNow);
    if (!c.score) {
      EXPECT_TRUE(hits.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(hits.size(), 1u) << c.name;
    EXPECT_EQ(hits[0].score, *c.score) << c.name;
  }
}

TEST(MemoryRankingTest, HybridBlendsOverlapWithSimilarity) {
  MemoryStore store;
  MemoryEntry semantic = entry("semantic", "a b", {"c"});
  semantic.kind = MemoryKind::kSemantic;
  store.entries = {semantic, entry("episodic", "a b", {"c"}), entry("vector only", "zzz"),
                   entry("nothing", "zzz"), entry("other length", "yyy")};
  // Only the query vector is scaled to unit length; the stored one is used as it is. So this gives
  // 0.5 x 0.3 x 1000 = 150, where scaling both would give 300.
  store.embeddings.set("vector only", {0.5f, 0.0f});
  // Three components against a query of two: the vector takes no part, and as the content shares
  // no word either, the entry is no hit.
  store.embeddings.set("other length", {1.0f, 0.0f, 0.0f});
  MemorySearchQuery q = query("a b c");
  // Both "a b" entries overlap by 2 + 2 + 1 = 5. The boost lifts the semantic one to 7.5, which
  // becomes the best candidate and scores 0.7 x 1000 = 700; the other gets 5 / 7.5 x 0.7 = 0.4667,
  // truncated to 466.
  q.prefer_semantic = true;
  // The query vector is made unit length first: (2, 0) -> (1, 0).
  EXPECT_EQ(scores(rank_memory_hybrid(store, q, {2.0f, 0.0f}, kRankingNow)),
            (Scores{{"semantic", 700}, {"episodic", 466}, {"vector only", 150}}));

  // Without any overlap the similarity alone ranks; a zero vector stays zero.
  EXPECT_EQ(scores(rank_memory_hybrid(store, query("q"), {2.0f, 0.0f}, kRankingNow)),
            (Scores{{"vector only", 150}}));
  // With neither overlap nor similarity the final value is 0, and such entries are left out.
  EXPECT_TRUE(rank_memory_hybrid(store, query("q"), {0.0f, 0.0f}, kRankingNow).empty());

  // Vectors added or replaced after a search count at the next one, also in
  // a copy of the store.
  store.embeddings.set("nothing", {0.0f, 0.8f});
  // Now at right angles to the query (0, 1), so this entry drops out, while "nothing" scores 0.8 x
  // 0.3 x 1000 = 240.
  store.embeddings.set("vector only", {0.2f, 0.0f});
  EXPECT_EQ(scores(rank_memory_hybrid(store, query("q"), {0.0f, 1.0f}, kRankingNow)),
            (Scores{{"nothing", 240}}));
  // The copy must keep the replaced "vector only" and take its own new "nothing". The query (1, 1)
  // becomes about (0.707, 0.707), giving 0.5 x 0.707 x 300 = 106 and 0.2 x 0.707 x 300 = 42; the
  // original's 0.8 would have given 169.
  MemoryStore copy = store;
  copy.embeddings.set("nothing", {0.0f, 0.5f});
  EXPECT_EQ(scores(rank_memory_hybrid(copy, query("q"), {1.0f, 1.0f}, kRankingNow)),
            (Scores{{"nothing", 106}, {"vector only", 42}}));
  // The content matches and yet a limit of 0 returns nothing.
  EXPECT_TRUE(rank_memory_hybrid(store, query("a", 0), {1.0f, 0.0f}, kRankingNow).empty());
}

// Vectors of many lengths (shorter than one block of sixteen floats, whole
// blocks, blocks and a rest) among several entries: each entry's similarity
// is its own (the same score as when it is the only entry), and it is the
// cosine similarity as double arithmetic works it out.
TEST(MemoryRankingTest, SimilarityOfLongVectorsAmongOthers) {
  // The seed fixes the generator, but standard libraries may turn its output into normal values
  // differently. The expected scores are therefore computed from the drawn numbers, not written
  // out.
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  for (size_t dimensions : {5u, 16u, 21u, 48u, 384u}) {
    std::vector<float> q(dimensions);
    for (float& x : q) x = normal(rng);
    double q_length = 0;
    // Widening one factor makes the product itself double; x * x would be rounded to float before
    // being added.
    for (float x : q) q_length += double{x} * x;
    q_length = std::sqrt(q_length);
    MemoryStore store;
    std::map<std::string, uint64_t> expected;
    for (int i = 0; i < 11; ++i) {
      std::string id = "v" + std::to_string(i);
      std::vector<float> v(dimensions);
      // Dividing by the root of the dimension count keeps the random part near length 1 whatever
      // the dimension, comparable to the unit-length lean towards the query added below.
      for (float& x : v) x = normal(rng) / std::sqrt(static_cast<float>(dimensions));
      // Half of them lean towards the query, so that most have a similarity.
      if (i % 2 == 0) {
        for (size_t k = 0; k < dimensions; ++k) v[k] += q[k] / static_cast<float>(q_length);
      }
      double dot = 0;
      for (size_t k = 0; k < dimensions; ++k) dot += v[k] * (q[k] / q_length);
      // The similarity is capped at 1, so scores stop at 300. A dot product of 0 or less leaves no
      // entry here, because the content "zzz" shares no word with the query "q" and nothing else
      // could make it a hit.
      if (dot > 0) expected[id] = static_cast<uint64_t>(std::min(dot, 1.0) * 0.3 * 1000);
      store.entries.push_back(entry(id, "zzz"));
      store.embeddings.set(id, v);
      MemoryStore alone;
      alone.entries = {entry(id, "zzz")};
      alone.embeddings.set(id, v);
      const Scores own = scores(rank_memory_hybrid(alone, query("q"), q, kNow));
      // Searching after each addition makes the store take in entries and vectors one at a time
      // between searches. The limit of 100 is above the 11 entries, so a missing id means no
      // similarity rather than a cut.
      const Scores among = scores(rank_memory_hybrid(store, query("q", 100), q, kNow));
      auto it =
          std::find_if(among.begin(), among.end(), [&](const auto& s) { return s.first == id; });
      if (own.empty()) {
        EXPECT_TRUE(it == among.end()) << dimensions << " " << id;
      } else {
        ASSERT_TRUE(it != among.end()) << dimensions << " " << id;
        EXPECT_EQ(it->second, own[0].second) << dimensions << " " << id;
      }
    }
    const Scores all = scores(rank_memory_hybrid(store, query("q", 100), q, kNow));
    ASSERT_EQ(all.size(), expected.size()) << dimensions;
    for (const auto& [id, score] : all) {
      ASSERT_TRUE(expected.contains(id)) << dimensions << " " << id;
      // Float and double results can fall on either side of a whole number before truncation, so a
      // difference of one is accepted.
      EXPECT_NEAR(static_cast<double>(score), static_cast<double>(expected[id]), 1.0)
          << dimensions << " " << id;
    }
  }
}

// The similarity is summed in its one order whatever the machine's register
// width: sixteen running sums by position within each block of sixteen
// floats, lanes i and i + 8 added, those eight added pairwise, then the rest
// one by one. Among many vectors some land where that order and a plain
// left-to-right sum truncate to different scores; every score is the one
// the stated order gives.
TEST(MemoryRankingTest, SimilarityKeepsItsOrderOfSummation) {
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  for (size_t dimensions : {21u, 384u}) {
    std::vector<float> q(dimensions);
    for (float& x : q) x = normal(rng);
    std::vector<float> unit = q;
    // The scores below are compared exactly, so the query has to be scaled in float here too, with
    // its squares added from left to right before any component is divided.
    float squares = 0.0f;
    for (float x : unit) squares += x * x;
    for (float& x : unit) x /= std::sqrt(squares);
    // Turns a dot product into the score of an entry without word overlap, using the hybrid blend
    // with a lexical share of 0. A dot product of 0.5 gives about 150.
    auto score_of = [](float dot) {
      const float similarity = std::clamp(dot, 0.0f, 1.0f);
      const float final_value = 0.0f * 0.7f + similarity * (1.0f - 0.7f);
      return static_cast<uint64_t>(final_value * 1000.0f);
    };
    MemoryStore store;
    std::map<std::string, uint64_t> expected;
    // Counts the vectors whose score changes with the order of summation. If there were none, a
    // ranking that summed in another order would pass as well, so the test demands at least one.
    int discriminating = 0;
    for (int i = 0; i < 4000; ++i) {
      // Half the query plus a large part nearly at right angles to it: the
      // similarity stays near 0.5 while the running sums grow large, so
      // their rounding depends on the order of the additions.
      std::vector<double> across(dimensions);
      double along = 0;
      for (size_t k = 0; k < dimensions; ++k) {
        across[k] = normal(rng);
        along += across[k] * unit[k];
      }
      std::vector<float> v(dimensions);
      for (size_t k = 0; k < dimensions; ++k) {
        // Taking away the part that lies along the query leaves the large part almost no say in
        // the exact dot product, which stays near 0.5. The factor of 200 makes the single terms
        // big enough for float rounding to shift the truncated score.
        v[k] = static_cast<float>(unit[k] * 0.5 + (across[k] - along * unit[k]) * 200.0);
      }
      float lanes[16] = {};
      // For 21 dimensions this is 16, leaving five products to be added after the lanes are
      // joined; for 384 it is 384 and nothing is left over.
      const size_t blocks_end = dimensions / 16 * 16;
      for (size_t k = 0; k < blocks_end; ++k) lanes[k % 16] += unit[k] * v[k];
      float s[8];
      for (size_t j = 0; j < 8; ++j) s[j] = lanes[j] + lanes[j + 8];
      float ordered = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
      for (size_t k = blocks_end; k < dimensions; ++k) ordered += unit[k] * v[k];
      float plain = 0.0f;
      for (size_t k = 0; k < dimensions; ++k) plain += unit[k] * v[k];
      if (score_of(ordered) != score_of(plain)) ++discriminating;
      const std::string id = "v" + std::to_string(i);
      expected[id] = score_of(ordered);
      store.entries.push_back(entry(id, "zzz"));
      store.embeddings.set(id, v);
    }
    EXPECT_GT(discriminating, 0) << dimensions;
    // The limit equals the number of entries, so nothing is cut, and the size check then requires
    // each vector to have produced a hit.
    const Scores all = scores(rank_memory_hybrid(store, query("q", 4000), q, kNow));
    ASSERT_EQ(all.size(), expected.size()) << dimensions;
    for (const auto& [id, score] : all) EXPECT_EQ(score, expected[id]) << dimensions << " " << id;
  }
}

// The hybrid ranking as its rules state it, entry by entry over the list,
// with the vectors taken from `vectors` rather than the store's map.
Scores hybrid_by_the_rules(const std::vector<MemoryEntry>& entries,
                           const std::map<std::string, std::vector<float>>& vectors,
                           const MemorySearchQuery& q, std::vector<float> query_vector) {
  float squares = 0.0f;
  for (float x : query_vector) squares += x * x;
  // A zero vector is left as it is; dividing by its length would fill it with NaN.
  if (squares > 0.0f) {
    for (float& x : query_vector) x /= std::sqrt(squares);
  }
  const std::vector<std::string> tokens = core::tokenize_search_text(q.query);
  const std::vector<std::string> tags = normalize_tags(q.tags);
  struct Candidate {
    const MemoryEntry* entry;
    float prelim;
  };
  std::vector<Candidate> candidates;
  float max = 0.0f;
  for (const MemoryEntry& e : entries) {
    // as_of_ms matters only together with only_valid, and without it the validity is judged at
    // `now`.
    if (q.only_valid && !memory_valid_at(e, q.as_of_ms.value_or(kRankingNow))) continue;
    // Only the query's namespace is normalised. The entry's is compared as stored, so entries must
    // already hold the normalised form.
    if (q.namespace_ && normalize_namespace(*q.namespace_) != e.namespace_) continue;
    // std::includes needs both ranges sorted; the entries of the test that calls this carry one
    // tag each. A query without tags lets all entries through.
    if (!std::includes(e.tags.begin(), e.tags.end(), tags.begin(), tags.end())) continue;
    if (q.kind && *q.kind != e.kind) continue;
    float lex = static_cast<float>(lexical_overlap_score(e, tokens));
    if (q.prefer_semantic && e.kind == MemoryKind::kSemantic) lex *= 1.5f;
    const float prelim = lex * memory_decay_score(e, kRankingNow);
    // The maximum is taken after the filters, so an entry that is filtered out does not affect the
    // scaling of the others. Entries with no overlap still become candidates, since their vector
    // alone may make them hits.
    max = std::max(max, prelim);
    candidates.push_back({&e, prelim});
  }
  struct Hit {
    std::string id;
    uint64_t score;
    int64_t created_at_ms;
  };
  std::vector<Hit> hits;
  for (const Candidate& c : candidates) {
    // When no candidate overlaps, the maximum is 0 and the guard avoids dividing 0 by 0; the
    // similarity then decides alone.
    const float norm = max > 0.0f ? c.prelim / max : 0.0f;
    float similarity = 0.0f;
    auto v = vectors.find(c.entry->id);
    if (v != vectors.end() && v->second.size() == query_vector.size()) {
      float dot = 0.0f;
      // A plain left-to-right sum, unlike the lane order tested above. The two agree exactly only
      // while no addition rounds, so vectors used with this function must keep to the coarse
      // fractions the test chooses.
      for (size_t i = 0; i < query_vector.size(); ++i) dot += query_vector[i] * v->second[i];
      similarity = std::clamp(dot, 0.0f, 1.0f);
    }
    const float final_value = norm * 0.7f + similarity * (1.0f - 0.7f);
    // The test is on the value before truncation, so a faint match stays in the list with a score
    // of 0.
    if (final_value > 0.0f) {
      hits.push_back(
          {c.entry->id, static_cast<uint64_t>(final_value * 1000.0f), c.entry->created_at_ms});
    }
  }
  // Equal scores put the newer entry first, and the stable sort keeps list order when the creation
  // times are equal too. The limit must be applied after this.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return a.score != b.score ? a.score > b.score : a.created_at_ms > b.created_at_ms;
  });
  Scores out;
  for (const Hit& hit : hits) {
    if (out.size() == q.limit) break;
    out.emplace_back(hit.id, hit.score);
  }
  return out;
}

// The hybrid ranking gives what its rules give, entry by entry, while entries
// are added and removed and vectors are added and replaced: vectors of
// another length than the query's, entries without any, an id that has a
// vector before it has an entry, an id repeated in the list, a copy of the
// store, a hit that scores 0, and filters and limits over ties. The vectors' components are
// multiples of 1/8 and the query vectors' are 0 or +-1/4 with unit length,
// so every dot product is exact whatever the order of its additions.
TEST(MemoryRankingTest, HybridFollowsItsRulesAsEntriesAndVectorsChange) {
  // One block of sixteen and five more, so both parts of the summation are used.
  constexpr size_t kDimensions = 21;
  std::mt19937 rng(3);
  auto vector_of = [&](size_t length) {
    std::vector<float> v(length);
    // The remainder 0 to 16 becomes -8 to 8 and then -1 to 1 in steps of 1/8.
    for (float& x : v) x = static_cast<float>(static_cast<int>(rng() % 17) - 8) / 8.0f;
    return v;
  };
  const char* words[] = {"alpha", "beta", "gamma", "delta"};
  // Draws from few words, four creation days and few importance values, so that equal scores and
  // equal times are common and the tie rules get used. The expected result is computed from the
  // same entries, so nothing depends on which values are drawn.
  auto entry_of = [&](std::string id) {
    std::string content = words[rng() % 4];
    if (rng() % 2) content += std::string(" ") + words[rng() % 4];
    MemoryEntry e = entry(std::move(id), content, {rng() % 3 ? "t1" : "t2"},
                          kRankingNow - static_cast<int64_t>(rng() % 4) * kDay);
    if (rng() % 4 == 0) e.namespace_ = "notes";
    if (rng() % 3 == 0) e.kind = MemoryKind::kSemantic;
    if (rng() % 5 == 0) e.importance = 0.5f;
    if (rng() % 6 == 0) e.invalidated_at_ms = kRankingNow - kDay;
    return e;
  };

  MemoryStore store;
  std::map<std::string, std::vector<float>> vectors;
  // Changes the store and the test's own record of its vectors together. A vector set on the store
  // alone would make the expected results wrong.
  auto set_vector = [&](MemoryStore& s, std::map<std::string, std::vector<float>>& model,
                        const std::string& id, std::vector<float> v) {
    s.embeddings.set(id, v);
    model[id] = std::move(v);
  };
  auto add_entries = [&](size_t count) {
    for (size_t i = 0; i < count; ++i) {
      // The id is the list position at the time of adding, so it stays unique as long as the list
      // has only grown.
      const std::string id = "e" + std::to_string(store.entries.size());
      store.entries.push_back(entry_of(id));
      // Most have a vector of the queries' length, some one of another
      // length, some none.
      if (const unsigned r = rng() % 6; r < 4)
        set_vector(store, vectors, id, vector_of(kDimensions));
      else if (r == 4)
        set_vector(store, vectors, id, vector_of(5));
    }
  };

  // Each has sixteen components of size 1/4, and 16 x 1/16 = 1, so scaling to unit length changes
  // nothing and the products stay exact. The first fills just the block of sixteen; the second,
  // with alternating signs, covers positions 5 to 20 and so reaches the five beyond it.
  std::vector<float> toward(kDimensions, 0.0f), across(kDimensions, 0.0f);
  for (size_t i = 0; i < 16; ++i) toward[i] = 0.25f;
  for (size_t i = 0; i < 16; ++i) across[i + 5] = i % 2 ? 0.25f : -0.25f;
  struct Search {
    const char* what;
    // Alters a base query for "alpha gamma" with limit 1000, which is more than the store ever
    // holds.
    std::function<void(MemorySearchQuery&)> set;
    std::vector<float> vector;
  };
  // Query vectors of 21 and of 5 components alternate on the same store, so a search must not be
  // influenced by the length that the one before it used.
  const Search searches[] = {
      {"words", [](auto&) {}, toward},
      {"no word in common", [](auto& q) { q.query = "zzz"; }, toward},
      {"no words at all", [](auto& q) { q.query = " ?! "; }, across},
      {"the other length", [](auto&) {}, {0.5f, 0.5f, 0.5f, 0.5f, 0.0f}},
      {"a zero vector", [](auto&) {}, std::vector<float>(kDimensions, 0.0f)},
      {"namespace", [](auto& q) { q.namespace_ = " Notes"; }, across},
      {"tag", [](auto& q) { q.tags = {"T2"}; }, toward},
      {"kind and boost",
       [](auto& q) {
         q.kind = MemoryKind::kSemantic;
         q.prefer_semantic = true;
       },
       toward},
      {"boost", [](auto& q) { q.prefer_semantic = true; }, across},
      {"only valid", [](auto& q) { q.only_valid = true; }, toward},
      {"limit 1", [](auto& q) { q.limit = 1; }, across},
      {"limit 3", [](auto& q) { q.limit = 3; }, toward},
  };
  // Takes the store by reference and does not copy it, so whatever the store keeps from one search
  // is still there for the next search and the next step.
  auto check = [&](MemoryStore& s, const std::map<std::string, std::vector<float>>& model,
                   const char* step) {
    for (const Search& search : searches) {
      MemorySearchQuery q = query("alpha gamma", 1000);
      search.set(q);
      EXPECT_EQ(scores(rank_memory_hybrid(s, q, search.vector, kRankingNow)),
                hybrid_by_the_rules(s.entries, model, q, search.vector))
          << step << ": " << search.what;
    }
  };

  add_entries(150);
  // A similarity so faint that the entry scores 0: still a hit.
  std::vector<float> faint(kDimensions, 0.0f);
  // Against the first query vector this gives 1/256 x 1/4 = 1/1024, a final value of about 0.0003
  // and a score of 0.29, truncated to 0.
  faint[0] = 1.0f / 256.0f;
  store.entries.push_back(entry("faint", "zzz"));
  set_vector(store, vectors, "faint", faint);
  check(store, vectors, "the first entries");

  add_entries(60);
  set_vector(store, vectors, "late", vector_of(kDimensions));  // before its entry
  check(store, vectors, "entries added, a vector without an entry");
  store.entries.push_back(entry_of("late"));
  check(store, vectors, "the entry of that vector");

  for (int i = 0; i < 40; ++i) {
    // May also name e150 or e211, the positions taken by "faint" and "late"; that id then gets a
    // vector although no entry has it.
    const std::string id = "e" + std::to_string(rng() % store.entries.size());
    // Three times in four the length stays 21; otherwise it is 5 or 16. No query here has 16
    // components, so an entry given such a vector falls back on its words alone.
    set_vector(store, vectors, id, vector_of(rng() % 4 ? kDimensions : 5 + rng() % 2 * 11));
  }
  check(store, vectors, "vectors replaced, some by other lengths");

  // An id seen twice in the list: both entries have its vector, also one
  // that comes after both.
  const std::string without = [&] {
    for (const MemoryEntry& e : store.entries) {
      if (!vectors.contains(e.id)) return e.id;
    }
    return std::string();
  }();
  ASSERT_FALSE(without.empty());
  // The list now holds one id twice with different content. The next line repeats an id without a
  // vector, which later receives one that must count for both of its entries.
  store.entries.push_back(entry_of("e7"));
  store.entries.push_back(entry_of(without));
  check(store, vectors, "ids repeated");
  set_vector(store, vectors, without, vector_of(kDimensions));
  check(store, vectors, "a vector for a repeated id");

  // The remaining entries all move to lower positions, while the vectors of the removed ids stay
  // in the store and must not turn up as hits. The later of the two "e7" entries survives.
  store.entries.erase(store.entries.begin(), store.entries.begin() + 100);
  check(store, vectors, "entries removed");

  // Taken after many searches, so the copy starts from a store already in use. Both stores are
  // then checked, to show that changes to the copy do not reach the original.
  MemoryStore copy = store;
  std::map<std::string, std::vector<float>> copy_vectors = vectors;
  for (int i = 0; i < 20; ++i) {
    set_vector(copy, copy_vectors, copy.entries[rng() % copy.entries.size()].id,
               vector_of(kDimensions));
  }
  check(copy, copy_vectors, "a changed copy");
  check(store, vectors, "the original beside the changed copy");

  // Replaces the whole map instead of single vectors; similarities from the old one must not
  // survive, and scores rest on the words alone.
  store.embeddings = EmbeddingMap();
  vectors.clear();
  check(store, vectors, "every vector gone");
}

TEST(MemoryRankingTest, TiesPutTheNewerEntryFirstThenListOrder) {
  MemoryStore store;
  // "best" is the oldest but leads with 2 for its content and 1 for its tag; the repeated "a" in
  // its text counts once. The two twins share a creation time, so only their place in the list
  // separates them.
  store.entries = {entry("old", "a", {}, kRankingNow - 5), entry("new", "a", {}, kRankingNow - 1),
                   entry("new twin", "a", {}, kRankingNow - 1),
                   entry("best", "a a", {"a"}, kRankingNow - 9)};
  EXPECT_EQ(scores(rank_memory_plain(store, query("a"), kRankingNow)),
            (Scores{{"best", 3}, {"new", 2}, {"new twin", 2}, {"old", 2}}));
  EXPECT_EQ(scores(rank_memory_plain(store, query("a", 2), kRankingNow)),
            (Scores{{"best", 3}, {"new", 2}}));
  EXPECT_TRUE(rank_memory_plain(store, query("a", 0), kRankingNow).empty());

  // An empty query scores every entry 1 (a semantic one too), newest first.
  store.entries[0].kind = MemoryKind::kSemantic;
  // Punctuation alone yields no tokens, so each entry scores 1, and asking for the boost does not
  // lift the semantic one above the rest.
  MemorySearchQuery empty = query(" ?! ");
  empty.prefer_semantic = true;
  EXPECT_EQ(scores(rank_memory_plain(store, empty, kRankingNow)),
            (Scores{{"new", 1}, {"new twin", 1}, {"old", 1}, {"best", 1}}));
  // The boost takes "old" from 2 to 3, level with "best", and it goes first because it is newer.
  MemorySearchQuery boosted = query("a");
  boosted.prefer_semantic = true;
  EXPECT_EQ(scores(rank_memory_plain(store, boosted, kRankingNow)),
            (Scores{{"old", 3}, {"best", 3}, {"new", 2}, {"new twin", 2}}));
}

TEST(MemoryRankingTest, Filters) {
  MemoryStore store;
  // Valid from its creation at 100 up to but not including 200: a search as of 199 finds it and
  // one as of 200 does not.
  MemoryEntry invalidated = entry("invalidated", "a", {"x", "y"}, 100);
  invalidated.invalidated_at_ms = 200;
  MemoryEntry later = entry("valid later", "a", {"x"}, 100);
  // An explicit start overrides the creation time, so this entry is missing as of 149 though it
  // was created at 100.
  later.valid_from_ms = 150;
  MemoryEntry notes = entry("notes", "a", {"y"}, 100);
  notes.namespace_ = "notes";
  notes.kind = MemoryKind::kProcedural;
  store.entries = {invalidated, later, notes};

  struct Case {
    // The cases also show that as_of_ms without only_valid filters nothing, that a blank namespace
    // means the default one, and that an entry must carry all the tags asked for.
    std::function<void(MemorySearchQuery&)> set;
    std::vector<std::string> ids;
  } cases[] = {
      {[](auto&) {}, {"invalidated", "valid later", "notes"}},
      {[](auto& q) { q.only_valid = true; }, {"valid later", "notes"}},  // now
      {[](auto& q) { q.as_of_ms = 120; }, {"invalidated", "valid later", "notes"}},
      {[](auto& q) { q.only_valid = true, q.as_of_ms = 99; }, {}},
      {[](auto& q) { q.only_valid = true, q.as_of_ms = 149; }, {"invalidated", "notes"}},
      {[](auto& q) { q.only_valid = true, q.as_of_ms = 199; },
       {"invalidated", "valid later", "notes"}},
      {[](auto& q) { q.only_valid = true, q.as_of_ms = 200; }, {"valid later", "notes"}},
      {[](auto& q) { q.namespace_ = " NOTES "; }, {"notes"}},
      {[](auto& q) { q.namespace_ = "  "; }, {"invalidated", "valid later"}},
      {[](auto& q) { q.tags = {"Y "}; }, {"invalidated", "notes"}},
      {[](auto& q) {
         q.tags = {"x", "y"};
       },
       {"invalidated"}},
      {[](auto& q) { q.kind = MemoryKind::kProcedural; }, {"notes"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    MemorySearchQuery q = query("a");
    cases[i].set(q);
    std::vector<std::string> ids;
    for (const MemoryHit& hit : rank_memory_plain(store, q, kRankingNow))
      ids.push_back(hit.entry.id);
    // Only membership is tested here, so both lists are sorted before they are compared.
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> expected = cases[i].ids;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected) << "case " << i;
  }
}

// The entry index gives what scoring each entry afresh gives, also for
// entries appended after a search and for a list replaced wholesale.
TEST(MemoryRankingTest, IndexedOverlapMatchesTheDirectScore) {
  // Mixes scripts, upper and lower case, and single characters that also occur inside longer
  // words, to compare the index with the direct score where splitting text into tokens is least
  // simple.
  const std::vector<std::string> words = {"btc",   "eth", "止损", "纪律", "Funding",  "risk",
                                          "Ärger", "止",  "律",   "x1",   "strategy", "break"};
  std::mt19937 rng(7);
  auto pick = [&](size_t n) {
    std::string text;
    // The space is left out about half the time, so neighbouring words run together and form
    // tokens that are not in the list.
    for (size_t i = 0; i < n; ++i) text += words[rng() % words.size()] + (rng() % 2 ? " " : "");
    return text;
  };
  MemoryStore store;
  auto add = [&](size_t count) {
    for (size_t i = 0; i < count; ++i) {
      store.entries.push_back(entry("e" + std::to_string(store.entries.size()), pick(6),
                                    {pick(1), pick(2)}, kRankingNow - static_cast<int64_t>(i)));
    }
  };
  auto check = [&] {
    for (int round = 0; round < 20; ++round) {
      MemorySearchQuery q = query(pick(3), 1000);
      const auto tokens = core::tokenize_search_text(q.query);
      std::map<std::string, uint64_t> expected;
      for (const MemoryEntry& e : store.entries) {
        // Entries without overlap are left out of the expected map, because the ranking must not
        // return them at all.
        if (uint64_t lex = lexical_overlap_score(e, tokens); lex > 0) expected[e.id] = lex;
      }
      // Keyed by id, so this compares scores and membership but not order. It needs unique ids,
      // which holds because nothing is added after the removal below.
      std::map<std::string, uint64_t> got;
      for (const MemoryHit& hit : rank_memory_plain(store, q, kRankingNow))
        got[hit.entry.id] = hit.score;
      EXPECT_EQ(got, expected) << q.query;
    }
  };
  add(60);
  check();
  add(40);
  check();
  // Each remaining entry moves down by 50 positions, so an index kept by position has to notice
  // that its contents no longer match.
  store.entries.erase(store.entries.begin(), store.entries.begin() + 50);
  check();
  MemoryStore fresh;
  fresh.entries = {entry("a", "btc")};
  // The list shrinks from 50 entries to a single unrelated one, so anything the index still held
  // about the old list would show up as wrong hits.
  store.entries = fresh.entries;  // same length as before is not required
  check();
}

TEST(MemoryRankingTest, HitsAsJson) {
  MemoryStore store;
  store.entries = {entry("m", "a")};
  // The keys come out in alphabetical order, as nlohmann::json objects sort them, and the times
  // that were never set do not appear. The score of 2 is the single content match.
  EXPECT_EQ(json::compact(memory_hits_to_json(rank_memory_plain(store, query("a"), kRankingNow))),
            R"([{"entry":{"access_count":0,"content":"a","created_at_ms":1700000000000,)"
            R"("id":"m","importance":1.0,"kind":"episodic","metadata":{},)"
            R"("namespace":"default","tags":[]},"score":2}])");
}

}  // namespace
}  // namespace korvend::memory
