/*
 * Checks how memory entries are normalised, built, written and read back, using plain values and
 * no journal file. Inputs pass through default_provenance and record_memory, and the returned
 * entry is compared field by field. The JSON tests start instead from a hand-filled entry with a
 * fixed id and time, so whole output lines can be compared as strings. Those strings pin the
 * journal format: a changed key order or number form fails here.
 */
#include "core/src/memory/entries.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/src/clock.hpp"
#include "base/src/ids.hpp"
#include "base/src/json_writer.hpp"

namespace korvend::memory {
namespace {

using Json = nlohmann::json;

MemoryRecordInput input_of(std::string content, Json metadata = nullptr) {
  MemoryRecordInput input;
  input.namespace_ = "n";
  input.content = std::move(content);
  input.metadata = std::move(metadata);
  return input;
}

TEST(MemoryEntriesTest, NamespacesAndTagsNormalise) {
  // Trimming knows Unicode white space (U+3000 and U+00A0 go), while lower-casing stops at ASCII,
  // so Ä stays a capital and the BC after it does not.
  struct NamespaceCase {
    std::string in, out;
  } namespaces[] = {
      {"  Trading \n", "trading"},    {"   ", "default"}, {"", "default"}, {"ÄBC", "Äbc"},
      {"\u3000Notes\u00a0", "notes"},
  };
  for (const auto& c : namespaces) EXPECT_EQ(normalize_namespace(c.in), c.out) << c.in;

  // Duplicates can only be found after trimming and lower-casing: "Crypto" and "crypto " differ
  // until then. In the third case ':' (0x3A) sorts before '_' (0x5F), which puts tool:read first.
  struct TagCase {
    std::vector<std::string> in, out;
  } tags[] = {
      {{" B", "a", "b", "", "A "}, {"a", "b"}},
      {{"Crypto", "crypto "}, {"crypto"}},
      {{"tool_outcome", "tool:Read"}, {"tool:read", "tool_outcome"}},
      {{"  ", "\t"}, {}},
  };
  for (const auto& c : tags) EXPECT_EQ(normalize_tags(c.in), c.out);
}

TEST(MemoryEntriesTest, RecordMemoryBuildsAndAppendsTheEntry) {
  std::vector<MemoryEntry> entries;
  MemoryRecordInput input;
  input.namespace_ = "Notes";
  input.content = "  remember BTC funding  ";
  input.tags = {"Crypto", "crypto "};
  input.source_episode_ids = {"e1"};
  default_provenance(input, "user", "verified");
  const int64_t before = now_ms();
  // The input is passed as a copy, so it keeps its tags and provenance and can be sent again below
  // with blank content.
  Result<MemoryEntry> entry = record_memory(entries, input);
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_TRUE(is_uuid(entry->id));
  EXPECT_EQ(entry->namespace_, "notes");
  EXPECT_EQ(entry->content, "remember BTC funding");
  EXPECT_EQ(entry->tags, std::vector<std::string>{"crypto"});
  EXPECT_EQ(entry->metadata, Json({{"__prov_origin", "user"}, {"__prov_trust", "verified"}}));
  EXPECT_GE(entry->created_at_ms, before);
  EXPECT_LE(entry->created_at_ms, now_ms());
  EXPECT_EQ(entry->kind, MemoryKind::kEpisodic);
  EXPECT_EQ(entry->importance, 1.0f);
  EXPECT_EQ(entry->access_count, 0u);
  EXPECT_FALSE(entry->outcome || entry->valid_from_ms || entry->invalidated_at_ms ||
               entry->supersedes || entry->last_access_ms);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, entry->id);

  // Blank content is refused and adds nothing.
  input.content = " \n\t ";
  Result<MemoryEntry> blank = record_memory(entries, input);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "memory content must not be empty");
  EXPECT_EQ(entries.size(), 1u);
}

TEST(MemoryEntriesTest, MetadataProvenanceKindAndOutcome) {
  // An origin or trust set on the input wins over the same key in the metadata, an unset one
  // leaves that key alone, and metadata that is not an object gives way to an empty one. In the
  // fourth case origin "user" overwrites "agent" while k stays 1.
  struct Case {
    Json metadata;
    std::optional<std::string> origin, trust;
    Json expected;
  } cases[] = {
      {Json::array({1}), std::nullopt, std::nullopt, Json::object()},
      {"text", std::nullopt, std::nullopt, Json::object()},
      {nullptr, "user", "verified", {{"__prov_origin", "user"}, {"__prov_trust", "verified"}}},
      {{{"__prov_origin", "agent"}, {"k", 1}},
       "user",
       std::nullopt,
       {{"__prov_origin", "user"}, {"k", 1}}},
      {{{"__prov_trust", "x"}},
       "consolidation",
       std::nullopt,
       {{"__prov_origin", "consolidation"}, {"__prov_trust", "x"}}},
  };
  for (const Case& c : cases) {
    std::vector<MemoryEntry> entries;
    MemoryRecordInput input = input_of("c", c.metadata);
    input.source_origin = c.origin;
    input.trust = c.trust;
    EXPECT_EQ(record_memory(entries, input)->metadata, c.expected) << c.metadata;
  }

  // A body's own trust survives the route's defaults.
  MemoryRecordInput own = input_of("c");
  own.trust = "inferred";
  default_provenance(own, "user", "verified");
  EXPECT_EQ(own.source_origin, "user");
  EXPECT_EQ(own.trust, "inferred");

  std::vector<MemoryEntry> entries;
  MemoryRecordInput semantic = input_of("c");
  semantic.kind = MemoryKind::kSemantic;
  // The optional is set here but holds JSON null, which record_memory turns into no outcome at
  // all.
  semantic.outcome = Json(nullptr);
  Result<MemoryEntry> e = record_memory(entries, semantic);
  EXPECT_EQ(e->kind, MemoryKind::kSemantic);
  EXPECT_FALSE(e->outcome);
  semantic.outcome = Json({{"ok", true}});
  EXPECT_EQ(record_memory(entries, semantic)->outcome, Json({{"ok", true}}));
}

// Fields left unset show their defaults in the first expected line below: kind episodic,
// importance 1.0 and access count 0.
MemoryEntry sample() {
  MemoryEntry e;
  e.id = "m1";
  e.namespace_ = "notes";
  e.content = "止损 discipline";
  e.tags = {"a"};
  e.metadata = {{"k", 1}};
  e.created_at_ms = 5;
  return e;
}

TEST(MemoryEntriesTest, JournalLineKeepsDeclarationOrderAndLeavesOutAbsentKeys) {
  MemoryEntry e = sample();
  EXPECT_EQ(write_memory_entry_json(e),
            R"({"id":"m1","namespace":"notes","content":"止损 discipline","tags":["a"],)"
            R"("metadata":{"k":1},"created_at_ms":5,"kind":"episodic","importance":1.0,)"
            R"("access_count":0})");

  // The keys go in as z, a and come out as a, z: nlohmann::json sorts the keys of an object, so
  // declaration order holds for the entry's own keys only.
  e.outcome = Json({{"z", 1}, {"a", 2}});
  e.valid_from_ms = 4;
  e.invalidated_at_ms = 9;
  e.supersedes = "m0";
  // This value tells the two number forms apart: its shortest 32-bit text is 0.1, but widened to a
  // double it prints as 0.10000000149011612.
  e.importance = 0.1f;
  e.access_count = 4294967295u;
  e.last_access_ms = 8;
  e.kind = MemoryKind::kProcedural;
  const std::string full =
      R"({"id":"m1","namespace":"notes","content":"止损 discipline","tags":["a"],)"
      R"("metadata":{"k":1},"created_at_ms":5,"kind":"procedural","outcome":{"a":2,"z":1},)"
      R"("valid_from_ms":4,"invalidated_at_ms":9,"supersedes":"m0","importance":0.1,)"
      R"("access_count":4294967295,"last_access_ms":8})";
  EXPECT_EQ(write_memory_entry_json(e), full);
  // What the writer writes, the reader reads back to the same line.
  json::ReadResult<MemoryEntry> back = json::read<MemoryEntry>(full);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(write_memory_entry_json(*back), full);

  // Answers sort the keys and widen importance to 64 bits.
  EXPECT_EQ(json::compact(memory_entry_to_value(e)),
            R"({"access_count":4294967295,"content":"止损 discipline","created_at_ms":5,)"
            R"("id":"m1","importance":0.10000000149011612,"invalidated_at_ms":9,)"
            R"("kind":"procedural","last_access_ms":8,"metadata":{"k":1},"namespace":"notes",)"
            R"("outcome":{"a":2,"z":1},"supersedes":"m0","tags":["a"],"valid_from_ms":4})");
  EXPECT_EQ(json::compact(memory_audit_payload(e)),
            R"({"created_at_ms":5,"id":"m1","kind":"procedural","namespace":"notes",)"
            R"("tags":["a"]})");
}

TEST(MemoryEntriesTest, JournalLinesRead) {
  const std::string head = R"({"id":"m","namespace":"n","content":"c","tags":[],)";
  // Importance may be missing (read as 1.0), a whole number or null (read as NaN). The reader
  // keeps array and string metadata as they stand, whereas record_memory replaces them with an
  // empty object.
  struct Case {
    std::string line;
    std::optional<float> importance;  // nullopt: NaN
    std::string metadata;
  } cases[] = {
      {head + R"("metadata":{},"created_at_ms":1})", 1.0f, "{}"},
      {head + R"("metadata":[1],"created_at_ms":1,"importance":2})", 2.0f, "[1]"},
      {head + R"("metadata":"x","created_at_ms":1,"importance":null})", std::nullopt, R"("x")"},
  };
  for (const Case& c : cases) {
    json::ReadResult<MemoryEntry> e = json::read<MemoryEntry>(c.line);
    ASSERT_TRUE(e) << c.line << ": " << e.error().text();
    if (c.importance) {
      EXPECT_EQ(e->importance, *c.importance);
    } else {
      // NaN is unequal even to itself, so EXPECT_EQ could not check it.
      EXPECT_TRUE(std::isnan(e->importance.value));
    }
    EXPECT_EQ(json::compact(e->metadata), c.metadata);
  }
  // A non-finite importance is written as null, which reads back.
  MemoryEntry e = sample();
  // The round trip loses the infinity: null comes back as NaN, as the third case above shows.
  e.importance = std::numeric_limits<float>::infinity();
  std::string line = write_memory_entry_json(e);
  EXPECT_NE(line.find(R"("importance":null)"), std::string::npos) << line;
  EXPECT_TRUE(json::read<MemoryEntry>(line));
  EXPECT_NE(json::compact(memory_entry_to_value(e)).find(R"("importance":null)"),
            std::string::npos);

  auto missing = json::read<MemoryEntry>(head + R"("metadata":{}})");
  ASSERT_FALSE(missing);
  // The head is 50 characters and the rest 14, so column 64 is the closing brace, the point where
  // the reader knows the field will not come.
  EXPECT_EQ(missing.error().text(), "missing field `created_at_ms` at line 1 column 64");
}

TEST(MemoryEntriesTest, LinksAreAddedOnce) {
  MemoryStore store;
  add_memory_link(store, "s", "e1", "summarizes");
  add_memory_link(store, "s", "e2", "summarizes");
  // The repeat comes after a different pair, so comparing with the last pair alone would not catch
  // it.
  add_memory_link(store, "s", "e1", "summarizes");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(store.links["s"], (Pairs{{"e1", "summarizes"}, {"e2", "summarizes"}}));
}

}  // namespace
}  // namespace korvend::memory
