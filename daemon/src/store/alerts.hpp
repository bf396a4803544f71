// Rows of the `dashboard_alerts` table: their reader, which runs on the
// thread that holds the store's connection, and insert_alert, which locks
// the connection for its one statement and blocks.
#pragma once

#include "base/src/error.hpp"
#include "core/src/records/dashboard_alert.hpp"
#include "daemon/src/store/columns.hpp"
#include "daemon/src/store/sqlite.hpp"
#include "daemon/src/store/store.hpp"

namespace korvend::store {

using DashboardAlertRow = records::DashboardAlert;

// Columns: id, category, severity, title, detail, symbol, acknowledged,
// created_at_ms.
inline constexpr auto kDashboardAlertColumns = row_columns<DashboardAlertRow>(
    column(0, &DashboardAlertRow::id), column(1, &DashboardAlertRow::category),
    column(2, &DashboardAlertRow::severity), column(3, &DashboardAlertRow::title),
    column(4, &DashboardAlertRow::detail), column(5, &DashboardAlertRow::symbol),
    column(6, &DashboardAlertRow::acknowledged), column(7, &DashboardAlertRow::created_at_ms));
Result<DashboardAlertRow> map_dashboard_alert_row(const Statement& row);
Result<std::optional<DashboardAlertRow>> next_dashboard_alert_row(Statement& stmt);

// Writes the alert (INSERT OR REPLACE, by id); `acknowledged` is stored as 0
// or 1.
Status insert_alert(const Store& store, const DashboardAlertRow& alert);

}  // namespace korvend::store
