#include "daemon/src/store/alerts.hpp"

namespace korvend::store {

Result<DashboardAlertRow> map_dashboard_alert_row(const Statement& row) {
  return read_row(row, kDashboardAlertColumns);
}

Result<std::optional<DashboardAlertRow>> next_dashboard_alert_row(Statement& stmt) {
  return next_row(stmt, map_dashboard_alert_row);
}

Status insert_alert(const Store& store, const DashboardAlertRow& alert) {
  return with_connection(store, [&alert](Connection& conn) -> Status {
    Result<std::int64_t> done = conn.execute(
        "INSERT OR REPLACE INTO dashboard_alerts (id, category, severity, title, detail, symbol, "
        "acknowledged, created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        alert.id, alert.category, alert.severity, alert.title, alert.detail, alert.symbol,
        alert.acknowledged, alert.created_at_ms);
    if (!done) return fail(done.error());
    return {};
  });
}

}  // namespace korvend::store
