#include "daemon/src/store/alerts.hpp"

#include <gtest/gtest.h>

#include "daemon/src/store/row_testing.hpp"

namespace korvend::store {
namespace {

using testing::read_list;

TEST(RowReadersTest, AlertFlagMustFitThirtyTwoBits) {
  constexpr char kSelect[] =
      "SELECT id, category, severity, title, detail, "
      "symbol, acknowledged, created_at_ms FROM a";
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

}  // namespace
}  // namespace korvend::store
