/*
 * Runs the row readers against real SQLite tables in memory and checks both the records and the
 * exact error messages. Each test passes a setup script, a query and a next function to read_list,
 * which opens a database, fills it, and steps until the end or the first error. Most of what is
 * checked depends on the type SQLite stores for a value, so the choice between typed and untyped
 * columns in a setup script matters. The calls share no state, because each one has its own
 * database.
 */
#include "daemon/src/store/rows.hpp"

#include <gtest/gtest.h>

namespace korvend::store {
namespace {

// Runs a query on a fresh in-memory database (after `setup`) and collects the
// records of one row reader the way every list query does: step until the
// end, the first error ends the list.
template <class Next>
auto read_list(const std::string& setup, const std::string& query, Next next) -> Result<
    std::vector<typename std::invoke_result_t<Next, Statement&>::value_type::value_type>> {
  using Row = typename std::invoke_result_t<Next, Statement&>::value_type::value_type;
  // The database lives only as long as this connection, so two calls can create tables of the same
  // name without a clash.
  Result<Connection> conn = Connection::open(":memory:");
  if (!conn) return fail(conn.error());
  if (!setup.empty()) {
    if (Status s = conn->execute_batch(setup); !s) return fail(s.error());
  }
  // SQLite resolves table names while preparing, so the setup must have run by now. The statement
  // is declared after the connection and is therefore destroyed before it.
  Result<Statement> stmt = conn->prepare(query);
  if (!stmt) return fail(stmt.error());
  std::vector<Row> rows;
  for (;;) {
    auto row = next(*stmt);
    // The outer Result tells of failure and the inner optional of the end. A failure drops the
    // rows collected so far.
    if (!row) return fail(row.error());
    if (!*row) return rows;
    rows.push_back(std::move(**row));
  }
}

constexpr char kBriefs[] =
    "CREATE TABLE briefs (id TEXT, status TEXT, intent_symbol TEXT, origin TEXT, stance TEXT, "
    "confidence REAL, brief_json TEXT, created_at_ms INTEGER, updated_at_ms INTEGER);";
// Ordering by rowid returns the rows in insert order, which the checks by index rely on.
constexpr char kBriefSelect[] =
    "SELECT id, status, intent_symbol, origin, stance, confidence, brief_json, created_at_ms, "
    "updated_at_ms FROM briefs ORDER BY rowid";

TEST(RowReadersTest, BriefConfidenceIsAnOptionalReal) {
  // A REAL column keeps an INTEGER stored as such, and TEXT that reads as a
  // number is stored as REAL, so both are forced with typed inserts below.
  Result<std::vector<BriefRow>> rows = read_list(
      std::string(kBriefs) +
          "INSERT INTO briefs VALUES ('b1', 'open', NULL, NULL, NULL, CAST(1 AS INTEGER), '{}', 1, "
          "2);"
          "INSERT INTO briefs VALUES ('b2', 'done', 'XAU', 'chat', 'long', NULL, '{\"a\":1}', 3, "
          "4);",
      kBriefSelect, next_brief_row);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].confidence, std::optional<double>(1.0));
  // Comparing the whole record also catches two text columns read in swapped order, since their
  // values here differ.
  EXPECT_EQ((*rows)[1],
            (BriefRow{"b2", "done", "XAU", "chat", "long", std::nullopt, "{\"a\":1}", 3, 4}));

  // Columns declared without a type have no affinity, so '0.5' stays TEXT. In the REAL column of
  // kBriefs it would be converted to 0.5 and the read would succeed.
  Result<std::vector<BriefRow>> text_confidence = read_list(
      "CREATE TABLE briefs (id, status, intent_symbol, origin, stance, confidence, brief_json, "
      "created_at_ms, updated_at_ms);"
      "INSERT INTO briefs VALUES ('b1', 'open', NULL, NULL, NULL, 0.25, '{}', 1, 2);"
      "INSERT INTO briefs VALUES ('b2', 'open', NULL, NULL, NULL, '0.5', '{}', 1, 2);",
      kBriefSelect, next_brief_row);
  // The first row, with 0.25, is readable, yet the list as a whole fails on the second.
  ASSERT_FALSE(text_confidence);
  // Indexes in the messages count from zero, so the sixth selected column is index 5.
  EXPECT_EQ(text_confidence.error().message(),
            "Invalid column type Text at index: 5, name: confidence");
}

TEST(RowReadersTest, AlertFlagMustFitThirtyTwoBits) {
  constexpr char kSelect[] =
      "SELECT id, category, severity, title, detail, symbol, acknowledged, created_at_ms FROM a";
  // The stored 2 shows that a flag need not be exactly 1 to read as true.
  Result<std::vector<DashboardAlertRow>> ok = read_list(
      "CREATE TABLE a (id, category, severity, title, detail, symbol, acknowledged, "
      "created_at_ms);"
      "INSERT INTO a VALUES ('x', 'loop', 'info', 't', 'd', NULL, 2, 5);"
      "INSERT INTO a VALUES ('y', 'loop', 'warn', 't', 'd', 'XAU', 0, 6);",
      kSelect, next_dashboard_alert_row);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)[0], (DashboardAlertRow{"x", "loop", "info", "t", "d", std::nullopt, true, 5}));
  EXPECT_EQ((*ok)[1], (DashboardAlertRow{"y", "loop", "warn", "t", "d", "XAU", false, 6}));

  // 4294967296 is 2 to the power 32, whose low 32 bits are all zero. A reader that cut the value
  // down would take it for false, so the test asks for an error instead.
  Result<std::vector<DashboardAlertRow>> wide = read_list(
      "CREATE TABLE a (id, category, severity, title, detail, symbol, acknowledged, "
      "created_at_ms);"
      "INSERT INTO a VALUES ('x', 'loop', 'info', 't', 'd', NULL, 0, 5);"
      "INSERT INTO a VALUES ('y', 'loop', 'info', 't', 'd', NULL, 4294967296, 5);",
      kSelect, next_dashboard_alert_row);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "Integer 4294967296 out of range at index 6");
}

TEST(RowReadersTest, InsightSourceIdsFallBackToAnEmptyList) {
  // Pairs of stored text and expected ids. An array with elements of the wrong type gives no
  // partial list, and text after a complete array spoils the whole value.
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
    // The case's text is placed between single quotes in the SQL, so a new case must not contain a
    // single quote. The query selects every column, so the table must declare them in the reader's
    // order.
    Result<std::vector<BehaviorInsightRow>> rows = read_list(
        "CREATE TABLE i (id, kind, label, detail, confidence, source_memory_ids_json, "
        "created_at_ms);"
        "INSERT INTO i VALUES ('i1', 'habit', 'l', 'd', 1, '" +
            stored + "', 9);",
        "SELECT * FROM i", next_behavior_insight_row);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].source_memory_ids, ids) << stored;
    // The untyped column keeps the inserted 1 as an INTEGER, so this checks the conversion to
    // double.
    EXPECT_EQ((*rows)[0].confidence, 1.0) << "an INTEGER confidence reads as a float";
  }
}

TEST(RowReadersTest, OptionalColumnsReadAbsentAndRequiredOnesFailTheList) {
  Result<std::vector<GoalRow>> goals = read_list(
      "CREATE TABLE g (id, parent_id, kind, summary, status, metadata_json, created_at_ms);"
      "INSERT INTO g VALUES ('g1', NULL, 'root', 's', 'open', NULL, 1);"
      "INSERT INTO g VALUES ('g2', 'g1', 'step', 's2', 'done', '{\"k\":1}', 2);",
      "SELECT * FROM g ORDER BY rowid", next_goal_row);
  ASSERT_TRUE(goals) << goals.error().message();
  EXPECT_EQ((*goals)[0], (GoalRow{"g1", std::nullopt, "root", "s", "open", std::nullopt, 1}));
  EXPECT_EQ((*goals)[1], (GoalRow{"g2", "g1", "step", "s2", "done", "{\"k\":1}", 2}));

  struct Case {
    std::string setup;
    std::string query;
    std::string error;
  };
  // One wrong type per case: NULL for a required text, TEXT for an integer, REAL for an integer.
  // The untyped columns keep these values as inserted.
  const Case failing[] = {
      {"CREATE TABLE e (seq, ts_ms, event_json); INSERT INTO e VALUES (1, 2, NULL);",
       "SELECT seq, ts_ms, event_json FROM e",
       "Invalid column type Null at index: 2, name: event_json"},
      {"CREATE TABLE e (seq, ts_ms, event_json); INSERT INTO e VALUES ('1', 2, '{}');",
       "SELECT seq, ts_ms, event_json FROM e", "Invalid column type Text at index: 0, name: seq"},
      {"CREATE TABLE c (ts_ms, checkpoint_json); INSERT INTO c VALUES (1.5, '{}');",
       "SELECT ts_ms, checkpoint_json FROM c", "Invalid column type Real at index: 0, name: ts_ms"},
  };
  for (const Case& c : failing) {
    // The query's text picks the reader, so a new case that mentions "checkpoint" goes to
    // next_checkpoint_row and any other to next_session_event_row. The two return different row
    // types, hence the separate branches.
    if (c.query.find("checkpoint") != std::string::npos) {
      auto rows = read_list(c.setup, c.query, next_checkpoint_row);
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error().message(), c.error);
    } else {
      auto rows = read_list(c.setup, c.query, next_session_event_row);
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error().message(), c.error);
    }
  }
}

TEST(RowReadersTest, ToolUsageTakesCountAndShare) {
  Result<std::vector<records::ToolUsageStat>> rows = read_list(
      "CREATE TABLE tool_calls (tool_name, status);"
      "INSERT INTO tool_calls VALUES ('a', 'ok'), ('a', 'error'), ('b', 'ok');",
      "SELECT tool_name, COUNT(*) AS call_count, "
      "AVG(CASE WHEN status = 'ok' THEN 1.0 ELSE 0.0 END) AS success_rate "
      "FROM tool_calls GROUP BY tool_name ORDER BY call_count DESC, tool_name LIMIT 10",
      next_tool_usage_row);
  ASSERT_TRUE(rows) << rows.error().message();
  // Tool a has one 'ok' in two calls, so its average is (1.0 + 0.0) / 2 = 0.5. It comes first
  // because its count of 2 beats b's 1.
  EXPECT_EQ(*rows, (std::vector<records::ToolUsageStat>{{"a", 2, 0.5}, {"b", 1, 1.0}}));
}

}  // namespace
}  // namespace korvend::store
