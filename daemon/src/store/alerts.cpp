/*
 * Writes dashboard alerts, lists the open ones and marks them acknowledged. Both insert forms end
 * in insert_alert_on, so a caller that passes the store and one that already holds the connection
 * run the same SQL. Rows are decoded by column position, so the SELECT here must keep the order of
 * kDashboardAlertColumns.
 */
#include "daemon/src/store/alerts.hpp"

namespace korvend::store {

Result<DashboardAlertRow> map_dashboard_alert_row(const Statement& row) {
  return read_row(row, kDashboardAlertColumns);
}

Result<std::optional<DashboardAlertRow>> next_dashboard_alert_row(Statement& stmt) {
  return next_row(stmt, map_dashboard_alert_row);
}

namespace {

// Inserting an id that exists replaces the whole row, so its acknowledged flag becomes whatever
// the new alert carries.
constexpr char kInsertAlert[] =
    "INSERT OR REPLACE INTO dashboard_alerts (id, category, severity, title, detail, symbol, "
    "acknowledged, created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

Status insert_alert_on(Connection& conn, const DashboardAlertRow& alert) {
  Result<std::int64_t> done =
      conn.execute(kInsertAlert, alert.id, alert.category, alert.severity, alert.title,
                   alert.detail, alert.symbol, alert.acknowledged, alert.created_at_ms);
  if (!done) return fail(done.error());
  return {};
}

}  // namespace

Status insert_alert(const Store& store, const DashboardAlertRow& alert) {
  return with_connection(store,
                         [&alert](Connection& conn) { return insert_alert_on(conn, alert); });
}

Status insert_alert(OpenStore& open, const DashboardAlertRow& alert) {
  return insert_alert_on(open.conn, alert);
}

Result<std::vector<DashboardAlertRow>> list_open_alerts(const Store& store) {
  return collect_statement(
      store,
      "SELECT id, category, severity, title, detail, symbol, acknowledged, created_at_ms\n"
      "FROM dashboard_alerts WHERE acknowledged = 0 ORDER BY created_at_ms DESC",
      map_dashboard_alert_row);
}

// SQLite counts a matched row as changed even when its value stays the same; the acknowledged = 0
// test is what makes a repeated call give false.
Result<bool> acknowledge_alert(const Store& store, std::string_view id) {
  Result<std::int64_t> changed = execute_statement(
      store, "UPDATE dashboard_alerts SET acknowledged = 1 WHERE id = ?1 AND acknowledged = 0", id);
  if (!changed) return fail(changed.error());
  return *changed > 0;
}

}  // namespace korvend::store
