/*
 * Reads rows of tables made inside the test through the store's row readers and compares whole
 * rows or exact error texts. The goal half checks that NULL in an optional column becomes an
 * absent value. The failing half passes one bad value per case to the session event or checkpoint
 * reader and expects the error to name the stored type, the column index and the column name.
 */
#include "daemon/src/store/goals.hpp"

#include <gtest/gtest.h>

#include "daemon/src/store/checkpoints.hpp"
#include "daemon/src/store/row_testing.hpp"
#include "daemon/src/store/session_events.hpp"

namespace korvend::store {
namespace {

using testing::read_list;

TEST(RowReadersTest, OptionalColumnsReadAbsentAndRequiredOnesFailTheList) {
  Result<std::vector<GoalRow>> goals = read_list(
      "CREATE TABLE g (id, parent_id, kind, summary, status, metadata_json, "
      "created_at_ms);"
      "INSERT INTO g VALUES ('g1', NULL, 'root', 's', 'open', NULL, 1);"
      "INSERT INTO g VALUES ('g2', 'g1', 'step', 's2', 'done', '{\"k\":1}', "
      "2);",
      "SELECT * FROM g ORDER BY rowid", next_goal_row);
  // Stops the test here on a failed read, since the next lines dereference the result.
  ASSERT_TRUE(goals) << goals.error().message();
  EXPECT_EQ((*goals)[0], (GoalRow{"g1", std::nullopt, "root", "s", "open", std::nullopt, 1}));
  EXPECT_EQ((*goals)[1], (GoalRow{"g2", "g1", "step", "s2", "done", "{\"k\":1}", 2}));

  struct Case {
    std::string setup;
    std::string query;
    std::string error;
  };
  // The columns are declared without a type, so SQLite keeps each value in the type it was
  // inserted with: '1' stays Text and 1.5 stays Real, which is what makes the integer columns
  // fail.
  const Case failing[] = {
      {"CREATE TABLE e (seq, ts_ms, event_json); INSERT INTO e VALUES (1, 2, "
       "NULL);",
       "SELECT seq, ts_ms, event_json FROM e",
       "Invalid column type Null at index: 2, name: event_json"},
      {"CREATE TABLE e (seq, ts_ms, event_json); INSERT INTO e VALUES ('1', 2, "
       "'{}');",
       "SELECT seq, ts_ms, event_json FROM e", "Invalid column type Text at index: 0, name: seq"},
      {"CREATE TABLE c (ts_ms, checkpoint_json); INSERT INTO c VALUES (1.5, "
       "'{}');",
       "SELECT ts_ms, checkpoint_json FROM c", "Invalid column type Real at index: 0, name: ts_ms"},
  };
  for (const Case& c : failing) {
    // The query text picks the reader: only the third case selects checkpoint_json.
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

}  // namespace
}  // namespace korvend::store
