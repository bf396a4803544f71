/*
 * Takes one run of each kind through a fresh database file: both are opened, the research run has
 * its record replaced and is then closed, and the listings in between show what is stored. The
 * steps reach the database through with_connection, so what one writes is what the next reads. The
 * subagent run is left alone after it is opened, so the last listing proves that closing one row
 * spares the other.
 */
#include "daemon/src/store/open_runs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/src/store/testing.hpp"

namespace korvend::store {
namespace {

using testing::TempDir;

// A run's row holds the record it owes, replaced when the run owes its own,
// listed by kind until the run closes it.
TEST(OpenRunsTest, ARunOwesItsRecordUntilClosed) {
  TempDir tmp;
  Store store;
  store.set_path(tmp.path() / "korvend.sqlite");
  auto open = [&](std::string_view kind, std::string_view run_id) {
    Result<std::int64_t> id = with_connection(store, [&](Connection& conn) {
      return open_run(conn, kind, run_id, 5, {{"run_id", run_id}, {"status", "failed"}});
    });
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which a lambda returning an
    // id does not allow.
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  };
  const std::int64_t research = open("research", "r1");
  const std::int64_t subagent = open("subagent", "t1");
  ASSERT_TRUE(with_connection(store, [&](Connection& conn) {
    return owe_run_record(conn, research, {{"run_id", "r1"}, {"status", "completed"}});
  }));

  Result<std::vector<OpenRun>> listed =
      with_connection(store, [](Connection& conn) { return list_open_runs(conn, "research"); });
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, research);
  EXPECT_EQ((*listed)[0].run_id, "r1");
  EXPECT_EQ((*listed)[0].started_at_ms, 5);
  // The row was opened with "failed", so "completed" can only come from owe_run_record.
  EXPECT_EQ((*listed)[0].record["status"], "completed");

  ASSERT_TRUE(with_connection(store, [&](Connection& conn) { return close_run(conn, research); }));
  listed =
      with_connection(store, [](Connection& conn) { return list_open_runs(conn, "research"); });
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  listed =
      with_connection(store, [](Connection& conn) { return list_open_runs(conn, "subagent"); });
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, subagent);
}

}  // namespace
}  // namespace korvend::store
