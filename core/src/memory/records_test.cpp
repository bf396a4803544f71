/*
 * Checks how json::read turns JSON text into a MemoryEntry or a LinkRecord, from both the object
 * form and the array form, and pins the exact error texts with their line and column.
 */
#include "core/src/memory/records.hpp"

#include <gtest/gtest.h>

namespace korvend::memory {
namespace {

TEST(MemoryRecordsTest, EntryReadsObjectAndArrayForms) {
  auto entry = json::read<MemoryEntry>(
      R"({"id":"m","namespace":"n","content":"c","tags":["t"],"metadata":{"k":1},)"
      R"("created_at_ms":5,"importance":2,"extra":[1,2]})");
  ASSERT_TRUE(entry) << entry.error().text();
  EXPECT_EQ(entry->namespace_, "n");
  EXPECT_EQ(entry->kind, records::MemoryKind::kEpisodic);
  EXPECT_FLOAT_EQ(entry->importance, 2.0f);
  EXPECT_EQ(entry->access_count, 0u);

  // Array items fill the fields in the order of the record's field table: the sixth is
  // created_at_ms, the seventh kind. The seven fields after that are defaulted, so the array may
  // stop there.
  auto arr = json::read<MemoryEntry>(R"(["m","n","c",[],{},7,"semantic"])");
  ASSERT_TRUE(arr) << arr.error().text();
  EXPECT_EQ(arr->kind, records::MemoryKind::kSemantic);
  EXPECT_EQ(arr->created_at_ms, 7);
}

// The column is where reading stopped: 14 is the closing quote of the second "id" key, 9 the
// closing bracket of the short array.
TEST(MemoryRecordsTest, ReadingErrorsNameTheRecord) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"(["m","n"])",
       "invalid length 2, expected struct MemoryEntry with 14 elements at line 1 column 9"},
      {R"({"id":"m"})", "missing field `namespace` at line 1 column 10"},
      {R"(5)", "invalid type: integer `5`, expected struct MemoryEntry at line 1 column 1"},
      {R"({"id":"m","id":"x"})", "duplicate field `id` at line 1 column 14"},
      {R"(["m","n","c",[],{},1,"x"])",
       "unknown variant `x`, expected one of `episodic`, `semantic`, `procedural` at line 1 column "
       "24"},
  };
  for (const auto& c : cases) {
    auto r = json::read<MemoryEntry>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
  auto link = json::read<LinkRecord>(R"(["a","b"])");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(),
            "invalid length 2, expected struct LinkRecord with 3 elements at line 1 column 9");
}

}  // namespace
}  // namespace korvend::memory
