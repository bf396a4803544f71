// Rows of the `dashboard_alerts` table. Plain values; readers run on the
// thread that holds the store's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/src/error.hpp"
#include "daemon/src/store/columns.hpp"
#include "daemon/src/store/sqlite.hpp"

namespace korvend::store {

struct DashboardAlertRow {
  std::string id;
  std::string category;
  std::string severity;
  std::string title;
  std::string detail;
  std::optional<std::string> symbol;
  bool acknowledged = false;
  std::int64_t created_at_ms = 0;

  bool operator==(const DashboardAlertRow&) const = default;
};
// Columns: id, category, severity, title, detail, symbol, acknowledged,
// created_at_ms.
// Columns: id, category, severity, title, detail, symbol, acknowledged,
// created_at_ms.
inline constexpr auto kDashboardAlertColumns = row_columns<DashboardAlertRow>(
    column(0, &DashboardAlertRow::id), column(1, &DashboardAlertRow::category),
    column(2, &DashboardAlertRow::severity), column(3, &DashboardAlertRow::title),
    column(4, &DashboardAlertRow::detail), column(5, &DashboardAlertRow::symbol),
    column(6, &DashboardAlertRow::acknowledged), column(7, &DashboardAlertRow::created_at_ms));
Result<DashboardAlertRow> map_dashboard_alert_row(const Statement& row);
Result<std::optional<DashboardAlertRow>> next_dashboard_alert_row(Statement& stmt);

}  // namespace korvend::store
