/*
 * Checks the alert row reader against hand-made tables, then runs the insert, list and acknowledge
 * operations on a database file in a temporary directory, including a path that cannot be opened.
 */
#include "daemon/src/store/alerts.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "daemon/src/store/row_testing.hpp"
#include "daemon/src/store/testing.hpp"

namespace korvend::store {
namespace {

using testing::read_list;

TEST(RowReadersTest, AlertFlagMustFitThirtyTwoBits) {
  constexpr char kSelect[] =
      "SELECT id, category, severity, title, detail, "
      "symbol, acknowledged, created_at_ms FROM a";
  // The columns have no declared type, so SQLite keeps each value as inserted. An acknowledged
  // value of 2 must read as true, not only 1.
  Result<std::vector<DashboardAlertRow>> ok = read_list(
      "CREATE TABLE a (id, category, severity, title, detail, symbol, "
      "acknowledged, "
      "created_at_ms);"
      "INSERT INTO a VALUES ('x', 'loop', 'info', 't', 'd', NULL, 2, 5);"
      "INSERT INTO a VALUES ('y', 'loop', 'warn', 't', 'd', 'XAU', 0, 6);",
      kSelect, next_dashboard_alert_row);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)[0], (DashboardAlertRow{"x", "loop", "info", "t", "d", std::nullopt, true, 5}));
  EXPECT_EQ((*ok)[1], (DashboardAlertRow{"y", "loop", "warn", "t", "d", "XAU", false, 6}));

  // 4294967296 is 2^32: cut to 32 bits it would be 0 and pass for an open alert. The valid row
  // before it does not save the list.
  Result<std::vector<DashboardAlertRow>> wide = read_list(
      "CREATE TABLE a (id, category, severity, title, detail, symbol, "
      "acknowledged, "
      "created_at_ms);"
      "INSERT INTO a VALUES ('x', 'loop', 'info', 't', 'd', NULL, 0, 5);"
      "INSERT INTO a VALUES ('y', 'loop', 'info', 't', 'd', NULL, 4294967296, "
      "5);",
      kSelect, next_dashboard_alert_row);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "Integer 4294967296 out of range at index 6");
}

TEST(AlertTableTest, OpenAlertsNewestFirstUntilAcknowledged) {
  testing::TempDir tmp;
  Store store;
  store.set_path(tmp / "korvend.sqlite");
  // Insertion order differs from time order (10, 30, 20), so a2 before a1 shows the sort; a3
  // starts acknowledged and must stay out.
  for (const DashboardAlertRow& alert : {
           DashboardAlertRow{"a1", "loop_trigger", "info", "t", "d", std::nullopt, false, 10},
           DashboardAlertRow{"a2", "loop_trigger", "warn", "t", "d", "XAU", false, 30},
           DashboardAlertRow{"a3", "loop_trigger", "info", "t", "d", std::nullopt, true, 20},
       }) {
    ASSERT_TRUE(insert_alert(store, alert));
  }
  auto open_ids = [&store] {
    std::vector<std::string> ids;
    Result<std::vector<DashboardAlertRow>> alerts = list_open_alerts(store);
    // An ASSERT cannot be used in a lambda that returns a value, so the check below guards the
    // dereference instead.
    EXPECT_TRUE(alerts) << alerts.error().message();
    if (alerts) {
      for (const DashboardAlertRow& alert : *alerts) ids.push_back(alert.id);
    }
    return ids;
  };
  EXPECT_EQ(open_ids(), (std::vector<std::string>{"a2", "a1"}));

  EXPECT_EQ(acknowledge_alert(store, "a2"), true);
  EXPECT_EQ(acknowledge_alert(store, "a2"), false);
  EXPECT_EQ(acknowledge_alert(store, "a3"), false);
  EXPECT_EQ(acknowledge_alert(store, "nope"), false);
  EXPECT_EQ(open_ids(), std::vector<std::string>{"a1"});

  // The path runs through a1/file, which is a regular file, so the database cannot be opened. The
  // last two checks test that the calls failed, not that they returned a false value.
  Store closed;
  closed.set_path(tmp / "a1" / "file" / "korvend.sqlite");
  std::filesystem::create_directories(tmp / "a1");
  std::ofstream(tmp / "a1" / "file") << "not a directory";
  EXPECT_FALSE(list_open_alerts(closed));
  EXPECT_FALSE(acknowledge_alert(closed, "a1"));
}

}  // namespace
}  // namespace korvend::store
