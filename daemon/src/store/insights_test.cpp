/*
 * Checks the insight reader on tables made in the test, then the listing and the nightly
 * replacement on a store in a temporary directory. The store tests open the same database file a
 * second time through SqliteFile, to plant rows, add a trigger or read a raw column without going
 * through the code under test.
 */
#include "daemon/src/store/insights.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "base/src/ids.hpp"
#include "daemon/src/store/row_testing.hpp"
#include "daemon/src/store/testing.hpp"
#include "tests/support/sqlite_file.hpp"

namespace korvend::store {
namespace {

using testing::read_list;

TEST(RowReadersTest, InsightSourceIdsFallBackToAnEmptyList) {
  // Each text is spliced into an SQL literal between single quotes, so a case must not contain a
  // single quote itself.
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

// Gives each test its own store on a fresh file. `tmp` is declared before `store`, so it is
// destroyed after it and outlives the store that uses its path.
class InsightTableTest : public ::testing::Test {
 protected:
  // Opening the store also prepares its tables: the tests insert into behavior_insights without
  // creating it.
  void SetUp() override {
    store.set_path(tmp / "korvend.sqlite");
    ASSERT_TRUE(ensure_open(store));
  }
  // Ids in listing order, newest first, so comparing them checks the order as well as which rows
  // remain.
  std::vector<std::string> ids() {
    Result<std::vector<BehaviorInsightRow>> rows = list_behavior_insights(store);
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    if (rows) {
      for (const BehaviorInsightRow& row : *rows) out.push_back(row.id);
    }
    return out;
  }

  testing::TempDir tmp;
  Store store;
};

TEST_F(InsightTableTest, NightlyReplacementKeepsRowsWhoseIdsAreNotUuids) {
  korvend::testing::SqliteFile db(tmp / "korvend.sqlite");
  // The first two ids have the nightly shape, the second with letters that are not hex digits. The
  // last one is a character short in its final group, so it stays, as does 'manual-note'.
  db.exec(
      "INSERT INTO behavior_insights (id, kind, label, detail, confidence, created_at_ms) VALUES "
      "('00000000-0000-0000-0000-000000000000', 'bias', 'l', 'd', 0.2, 5),"
      "('ABCDEFGH-ijkl-mnop-qrst-uvwxyz012345', 'bias', 'l', 'd', 0.2, 6),"
      "('manual-note', 'note', 'l', 'd', 0.5, 7),"
      "('00000000-0000-0000-0000-00000000000', 'bias', 'l', 'd', 0.2, 8);");
  // The times 9 and 4 lie on both sides of the kept rows' 8 and 7, so the expected order mixes new
  // and kept rows. The quote in the second memory id checks that the JSON is escaped on writing
  // and restored on reading.
  BehaviorInsightRow fresh{uuid_v4(), "frequency", "交易频率", "d", 0.8, {"m1", "m\"2"}, 9};
  BehaviorInsightRow older{uuid_v4(), "bias", "交易偏差模式", "d", 0.3, {}, 4};
  ASSERT_TRUE(replace_nightly_insights(store, {fresh, older}));
  // Any 36 characters with hyphens in the UUID places count as a nightly id.
  EXPECT_EQ(ids(), (std::vector<std::string>{fresh.id, "00000000-0000-0000-0000-00000000000",
                                             "manual-note", older.id}));
  Result<std::vector<BehaviorInsightRow>> rows = list_behavior_insights(store);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->front(), fresh);
  EXPECT_EQ(db.scalar("SELECT source_memory_ids_json FROM behavior_insights WHERE id = '" +
                      fresh.id + "'"),
            R"(["m1","m\"2"])");

  // A quiet night clears the nightly rows only.
  ASSERT_TRUE(replace_nightly_insights(store, {}));
  EXPECT_EQ(ids(),
            (std::vector<std::string>{"00000000-0000-0000-0000-00000000000", "manual-note"}));
}

TEST_F(InsightTableTest, AFailedInsertLeavesTheEarlierRows) {
  BehaviorInsightRow first{uuid_v4(), "bias", "l", "d", 0.2, {}, 1};
  ASSERT_TRUE(replace_nightly_insights(store, {first}));
  korvend::testing::SqliteFile db(tmp / "korvend.sqlite");
  // A trigger belongs to the database's schema, so it also fires for inserts made on the store's
  // own connection.
  db.exec(
      "CREATE TRIGGER refuse_discipline BEFORE INSERT ON behavior_insights "
      "WHEN NEW.kind = 'discipline' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The refused kind comes second on purpose: by then the earlier row is deleted and the 'bias'
  // row inserted, and both changes have to be undone for the last check to hold.
  Status replaced = replace_nightly_insights(
      store,
      {{uuid_v4(), "bias", "l", "d", 0.3, {}, 2}, {uuid_v4(), "discipline", "l", "d", 0.3, {}, 2}});
  ASSERT_FALSE(replaced);
  EXPECT_NE(replaced.error().message().find("refused"), std::string::npos)
      << replaced.error().message();
  EXPECT_EQ(ids(), std::vector<std::string>{first.id});
}

}  // namespace
}  // namespace korvend::store
