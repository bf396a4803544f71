/*
 * Checks the tool usage reader on its own against a small hand-made table, then the profile and
 * statistics operations against a store file. In the second group the operations go through the
 * store, while db reads and fills the same file directly, so a check does not depend on the code
 * it tests.
 */
#include "daemon/src/store/profiles.hpp"

#include <gtest/gtest.h>

#include "daemon/src/store/row_testing.hpp"
#include "daemon/src/store/testing.hpp"
#include "tests/support/sqlite_file.hpp"

namespace korvend::store {
namespace {

using testing::read_list;

// The mapper goes by column position, so this query may compute the share with AVG while
// list_tool_usage uses a sum. Tool a has one good call out of two, hence 0.5.
TEST(RowReadersTest, ToolUsageTakesCountAndShare) {
  Result<std::vector<records::ToolUsageStat>> rows = read_list(
      "CREATE TABLE tool_calls (tool_name, status);"
      "INSERT INTO tool_calls VALUES ('a', 'ok'), ('a', 'error'), ('b', 'ok');",
      "SELECT tool_name, COUNT(*) AS call_count, "
      "AVG(CASE WHEN status = 'ok' THEN 1.0 ELSE 0.0 END) AS success_rate "
      "FROM tool_calls GROUP BY tool_name ORDER BY call_count DESC, tool_name "
      "LIMIT 10",
      next_tool_usage_row);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, (std::vector<records::ToolUsageStat>{{"a", 2, 0.5}, {"b", 1, 1.0}}));
}

// The tests create no tables of their own and use db for direct SQL, so SetUp opens the store
// before they start.
class ProfileTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.set_path(tmp / "korvend.sqlite");
    ASSERT_TRUE(ensure_open(store));
  }

  testing::TempDir tmp;
  Store store;
  // The path comes from tmp, which must therefore be declared first.
  korvend::testing::SqliteFile db{tmp / "korvend.sqlite"};
};

TEST_F(ProfileTablesTest, TheUpsertKeepsTheVersionAndReplacesTextAndTime) {
  Result<std::optional<std::string>> none = find_user_profile_json(store, "default");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  ASSERT_TRUE(upsert_user_profile(store, "default", R"({"id":"default"})", 10));
  EXPECT_EQ(
      db.rows("SELECT profile_json, version, updated_at_ms FROM user_profiles"),
      (std::vector<std::vector<std::optional<std::string>>>{{R"({"id":"default"})", "1", "10"}}));
  // The insert already stores version 1, so an update that wrongly reset it to 1 would go
  // unnoticed. Setting 7 first makes the difference visible.
  db.exec("UPDATE user_profiles SET version = 7");
  ASSERT_TRUE(upsert_user_profile(store, "default", "{}", 20));
  EXPECT_EQ(db.rows("SELECT profile_json, version, updated_at_ms FROM user_profiles"),
            (std::vector<std::vector<std::optional<std::string>>>{{"{}", "7", "20"}}));
  Result<std::optional<std::string>> found = find_user_profile_json(store, "default");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::optional<std::string>("{}"));
  Result<std::optional<std::string>> other = find_user_profile_json(store, "other");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, std::nullopt);
}

TEST_F(ProfileTablesTest, ToolUsageAndSessionSpanFromTheirTables) {
  // Without calls there are no groups, so the tool list is empty but valid, whereas the session
  // span below fails.
  Result<std::vector<records::ToolUsageStat>> no_tools = list_tool_usage(store);
  ASSERT_TRUE(no_tools) << no_tools.error().message();
  EXPECT_TRUE(no_tools->empty());
  // An empty sessions table has no earliest time.
  EXPECT_FALSE(session_span(store));

  // The earliest session is the middle row, so taking the first or last row would not give 100.
  db.exec(
      "INSERT INTO sessions (id, status, created_at_ms, updated_at_ms) VALUES "
      "('s1', 'open', 300, 300), ('s2', 'open', 100, 100), ('s3', 'open', 200, 900);");
  std::string calls;
  for (int i = 0; i < 12; ++i) {
    // Tools t0..t11 with i + 1 calls each; t3 has one call that failed.
    for (int n = 0; n <= i; ++n) {
      calls += "('c" + std::to_string(i) + "_" + std::to_string(n) + "', 's1', 'k', 't" +
               std::to_string(i) + "', '{}', '{}', '" + (i == 3 && n == 0 ? "error" : "ok") +
               "', 1, 2),";
    }
  }
  // Drops the comma after the last tuple, which SQL does not accept before the end of the
  // statement.
  calls.pop_back();
  db.exec(
      "INSERT INTO tool_calls (id, session_id, connector_id, tool_name, args_json, result_json, "
      "status, started_at_ms, finished_at_ms) VALUES " +
      calls);
  Result<std::vector<records::ToolUsageStat>> tools = list_tool_usage(store);
  ASSERT_TRUE(tools) << tools.error().message();
  // Of the twelve tools, t0 and t1 have the fewest calls and fall outside the limit. The counts
  // all differ, so the order is fixed: t11 is at index 0, t3 with 4 calls at index 8 and t2 at
  // index 9. One failure in t3's 4 calls leaves 0.75.
  ASSERT_EQ(tools->size(), 10u);
  EXPECT_EQ(tools->front(), (records::ToolUsageStat{"t11", 12, 1.0}));
  EXPECT_EQ((*tools)[8], (records::ToolUsageStat{"t3", 4, 0.75}));
  EXPECT_EQ(tools->back().tool_name, "t2");

  Result<dashboard::SessionSpan> span = session_span(store);
  ASSERT_TRUE(span) << span.error().message();
  EXPECT_EQ(span->count, 3);
  EXPECT_EQ(span->earliest_ms, 100);
}

}  // namespace
}  // namespace korvend::store
