#include "daemon/src/store/insights.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "daemon/src/store/row_testing.hpp"

namespace korvend::store {
namespace {

using testing::read_list;

TEST(RowReadersTest, InsightSourceIdsFallBackToAnEmptyList) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"(["m1"])", {"m1"}},
      {R"(["m1","m2"])", {"m1", "m2"}},
      {"[]", {}},
      {"[1,2]", {}},
      {R"({"a":"m1"})", {}},
      {R"("m1")", {}},
      {"not json", {}},
      {R"(["m1"] x)", {}},
  };
  for (const auto& [stored, ids] : cases) {
    Result<std::vector<BehaviorInsightRow>> rows = read_list(
        "CREATE TABLE i (id, kind, label, detail, confidence, "
        "source_memory_ids_json, "
        "created_at_ms);"
        "INSERT INTO i VALUES ('i1', 'habit', 'l', 'd', 1, '" +
            stored + "', 9);",
        "SELECT * FROM i", next_behavior_insight_row);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].source_memory_ids, ids) << stored;
    EXPECT_EQ((*rows)[0].confidence, 1.0) << "an INTEGER confidence reads as a float";
  }
}

}  // namespace
}  // namespace korvend::store
