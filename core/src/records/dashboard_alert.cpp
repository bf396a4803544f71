/*
 * Writes an alert as a JSON value from its record description.
 */
#include "core/src/records/dashboard_alert.hpp"

namespace korvend::records {

nlohmann::json dashboard_alert_to_value(const DashboardAlert& alert) {
  return json::to_value(alert);
}

}  // namespace korvend::records
