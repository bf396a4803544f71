#include "daemon/src/store/briefs.hpp"

#include <gtest/gtest.h>

#include "daemon/src/store/row_testing.hpp"

namespace korvend::store {
namespace {

using testing::read_list;

constexpr char kBriefs[] =
    "CREATE TABLE briefs (id TEXT, status TEXT, "
    "intent_symbol TEXT, origin TEXT, stance TEXT, "
    "confidence REAL, brief_json TEXT, created_at_ms "
    "INTEGER, updated_at_ms INTEGER);";
constexpr char kBriefSelect[] =
    "SELECT id, status, intent_symbol, origin, stance, confidence, brief_json, "
    "created_at_ms, "
    "updated_at_ms FROM briefs ORDER BY rowid";

TEST(RowReadersTest, BriefConfidenceIsAnOptionalReal) {
  // A REAL column keeps an INTEGER stored as such, and TEXT that reads as a
  // number is stored as REAL, so both are forced with typed inserts below.
  Result<std::vector<BriefRow>> rows =
      read_list(std::string(kBriefs) +
                    "INSERT INTO briefs VALUES ('b1', 'open', NULL, "
                    "NULL, NULL, CAST(1 AS INTEGER), '{}', 1, "
                    "2);"
                    "INSERT INTO briefs VALUES ('b2', 'done', 'XAU', "
                    "'chat', 'long', NULL, '{\"a\":1}', 3, "
                    "4);",
                kBriefSelect, next_brief_row);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].confidence, std::optional<double>(1.0));
  EXPECT_EQ((*rows)[1],
            (BriefRow{"b2", "done", "XAU", "chat", "long", std::nullopt, "{\"a\":1}", 3, 4}));

  Result<std::vector<BriefRow>> text_confidence = read_list(
      "CREATE TABLE briefs (id, status, intent_symbol, origin, "
      "stance, confidence, brief_json, "
      "created_at_ms, updated_at_ms);"
      "INSERT INTO briefs VALUES ('b1', 'open', NULL, NULL, NULL, "
      "0.25, '{}', 1, 2);"
      "INSERT INTO briefs VALUES ('b2', 'open', NULL, NULL, NULL, "
      "'0.5', '{}', 1, 2);",
      kBriefSelect, next_brief_row);
  ASSERT_FALSE(text_confidence);
  EXPECT_EQ(text_confidence.error().message(),
            "Invalid column type Text at index: 5, name: confidence");
}

}  // namespace
}  // namespace korvend::store
