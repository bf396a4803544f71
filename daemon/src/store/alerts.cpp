#include "daemon/src/store/alerts.hpp"

namespace korvend::store {

Result<DashboardAlertRow> map_dashboard_alert_row(const Statement& row) {
  return read_row(row, kDashboardAlertColumns);
}

Result<std::optional<DashboardAlertRow>> next_dashboard_alert_row(Statement& stmt) {
  return next_row(stmt, map_dashboard_alert_row);
}

}  // namespace korvend::store
