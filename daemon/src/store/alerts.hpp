// Rows of the `dashboard_alerts` table: their reader, which runs on the
// thread that holds the store's connection, and the operations, which lock
// the connection for their one statement and block (coroutines call them
// through the blocking pool).
#pragma once

#include <string_view>
#include <vector>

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
// The same on an open store whose connection the caller holds.
Status insert_alert(OpenStore& open, const DashboardAlertRow& alert);

// Every unacknowledged alert, newest first by created_at_ms; the first
// failing row fails the list.
Result<std::vector<DashboardAlertRow>> list_open_alerts(const Store& store);

// Marks the alert acknowledged; false when no unacknowledged alert has this
// id (none at all, or already acknowledged).
Result<bool> acknowledge_alert(const Store& store, std::string_view id);

}  // namespace korvend::store
