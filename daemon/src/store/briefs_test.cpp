/*
 * Checks the briefs table at two levels. The row reader runs over small tables the test builds
 * itself, so that it decides the storage class of each value. The operations run against a Store
 * on a database file in a temporary directory, where posts, status changes and lists follow one
 * another and the expected rows show which columns a later write replaces and which it leaves. The
 * last test writes a row around the operations to make a list fail.
 */
#include "daemon/src/store/briefs.hpp"

#include <gtest/gtest.h>

#include "daemon/src/store/row_testing.hpp"
#include "daemon/src/store/testing.hpp"
#include "tests/support/sqlite_file.hpp"

namespace korvend::store {
namespace {

using testing::read_list;

constexpr char kBriefs[] =
    "CREATE TABLE briefs (id TEXT, status TEXT, "
    "intent_symbol TEXT, origin TEXT, stance TEXT, "
    "confidence REAL, brief_json TEXT, created_at_ms "
    "INTEGER, updated_at_ms INTEGER);";
// The select list follows kBriefColumns, so confidence is at index 5, the index the error messages
// below name. Ordering by rowid gives the rows back as inserted, which lets the test address them
// by position.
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
  // An ASSERT leaves the test here, so the result is not dereferenced below when it holds an
  // error.
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].confidence, std::optional<double>(1.0));
  EXPECT_EQ((*rows)[1],
            (BriefRow{"b2", "done", "XAU", "chat", "long", std::nullopt, "{\"a\":1}", 3, 4}));

  // These columns have no declared type, so SQLite converts nothing on insert: 0.25 stays a real
  // and the quoted '0.5' stays text. The first row is readable and the second is not, and the
  // whole read fails instead of returning the first row alone.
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

// Gives each test its own database file. `store` is declared after `tmp`, so it is destroyed
// before the directory object is.
class BriefTableTest : public ::testing::Test {
 protected:
  void SetUp() override { store.set_path(tmp / "korvend.sqlite"); }
  // A failed lookup and a missing row both come back as nullopt, but the failure is also recorded
  // by the EXPECT, so a test that expects no row cannot pass on an error.
  std::optional<BriefRow> row(std::string_view id) {
    Result<std::optional<BriefRow>> found = find_brief_row(store, id);
    EXPECT_TRUE(found) << found.error().message();
    return found ? *found : std::nullopt;
  }
  // Gives "id:status" strings in list order, so one comparison checks the order, the filter and
  // the statuses. A failed list is recorded as a test failure and gives an empty vector.
  std::vector<std::string> listed(std::optional<std::string_view> status) {
    Result<std::vector<BriefRow>> rows = list_brief_rows(store, status);
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> ids;
    if (rows) {
      for (const BriefRow& row : *rows) ids.push_back(row.id + ":" + row.status);
    }
    return ids;
  }

  testing::TempDir tmp;
  Store store;
};

TEST_F(BriefTableTest, APostedIdKeepsItsStatusAndCreationTime) {
  eval::DecisionBriefColumns b1{"b1", "AAPL", "agent", "proceed", 0.5};
  ASSERT_TRUE(upsert_brief(store, b1, R"({"id":"b1"})", 100));
  ASSERT_TRUE(upsert_brief(store, {"b2", {}, {}, {}, {}}, R"({"id":"b2"})", 200));
  EXPECT_EQ(row("b1"), std::optional<BriefRow>(BriefRow{"b1", "open", "AAPL", "agent", "proceed",
                                                        0.5, R"({"id":"b1"})", 100, 100}));
  EXPECT_EQ(row("nope"), std::optional<BriefRow>());

  // Posted again while open: the document and its columns are replaced.
  ASSERT_TRUE(upsert_brief(store, {"b1", {}, "user", {}, 1.0}, R"({"id":"b1","v":2})", 150));
  // The second post carries no symbol and no stance, and both become null: the old "AAPL" and
  // "proceed" are not kept as a fallback. The creation time stays 100 while the update time moves
  // to 150.
  EXPECT_EQ(row("b1"),
            std::optional<BriefRow>(BriefRow{"b1", "open", std::nullopt, "user", std::nullopt, 1.0,
                                             R"({"id":"b1","v":2})", 100, 150}));

  EXPECT_EQ(set_brief_status(store, "b1", "confirmed", 300), true);
  // An unknown id is a successful result holding false, not an error.
  EXPECT_EQ(set_brief_status(store, "nope", "confirmed", 300), false);
  // Posting b1 after it was confirmed brings its symbol and stance back, yet the status stays
  // "confirmed" and the creation time stays 100.
  ASSERT_TRUE(upsert_brief(store, b1, R"({"id":"b1","v":3})", 400));
  EXPECT_EQ(row("b1"),
            std::optional<BriefRow>(BriefRow{"b1", "confirmed", "AAPL", "agent", "proceed", 0.5,
                                             R"({"id":"b1","v":3})", 100, 400}));
  // Back to open is allowed too.
  EXPECT_EQ(set_brief_status(store, "b1", "open", 500), true);

  // b2 comes first because it was created at 200 and b1 at 100. That b1 was updated last, at 500,
  // does not move it.
  EXPECT_EQ(listed(std::nullopt), (std::vector<std::string>{"b2:open", "b1:open"}));
  EXPECT_EQ(set_brief_status(store, "b2", "expired", 600), true);
  EXPECT_EQ(listed("open"), (std::vector<std::string>{"b1:open"}));
  EXPECT_EQ(listed("expired"), (std::vector<std::string>{"b2:expired"}));
  EXPECT_EQ(listed(""), std::vector<std::string>{});
}

TEST_F(BriefTableTest, AnUnreadableRowFailsTheWholeList) {
  // This write goes through the store first, so the table exists by the time the raw connection
  // below inserts into it.
  ASSERT_TRUE(upsert_brief(store, {"b1", {}, {}, {}, {}}, "{}", 1));
  korvend::testing::SqliteFile db(tmp / "korvend.sqlite");
  // 'high' does not read as a number, so it stays text, which the optional real reader refuses.
  // The typed columns of upsert_brief could not produce such a row.
  db.exec(
      "INSERT INTO briefs (id, status, confidence, brief_json, created_at_ms, updated_at_ms) "
      "VALUES ('b2', 'open', 'high', '{}', 2, 2)");
  Result<std::vector<BriefRow>> rows = list_brief_rows(store, std::nullopt);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "Invalid column type Text at index: 5, name: confidence");
  // The filter runs in the query: neither row has this status, so the bad one is never read and
  // the list succeeds with nothing in it.
  EXPECT_EQ(listed("cancelled"), std::vector<std::string>{});
}

}  // namespace
}  // namespace korvend::store
