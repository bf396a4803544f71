// One dashboard alert (a row of the store's `dashboard_alerts` table) and
// its JSON form: keys sorted, `acknowledged` a boolean, `symbol` null when
// absent.
//
// Plain value; the writer is pure.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/src/json_record.hpp"

namespace korvend::records {

struct DashboardAlert {
  std::string id;
  std::string category;
  std::string severity;
  std::string title;
  std::string detail;
  std::optional<std::string> symbol;  // an instrument symbol
  bool acknowledged = false;
  std::int64_t created_at_ms = 0;

  bool operator==(const DashboardAlert&) const = default;
};
constexpr auto json_record(json::Tag<DashboardAlert>) {
  using A = DashboardAlert;
  return json::record<A>(
      "DashboardAlert", json::required("id", &A::id), json::required("category", &A::category),
      json::required("severity", &A::severity), json::required("title", &A::title),
      json::required("detail", &A::detail), json::defaulted("symbol", &A::symbol),
      json::defaulted("acknowledged", &A::acknowledged),
      json::required("created_at_ms", &A::created_at_ms));
}

nlohmann::json dashboard_alert_to_value(const DashboardAlert& alert);

}  // namespace korvend::records
