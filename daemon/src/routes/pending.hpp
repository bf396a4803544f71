// The pending-approval routes: GET /api/pending, POST
// /api/pending/{id}/approve and POST /api/pending/{id}/reject.
#pragma once

#include <optional>

#include "base/src/json_record.hpp"
#include "daemon/src/routes/common.hpp"
#include "daemon/src/sessions/acts/approvals.hpp"

namespace korvend::daemon {

// The body of an approval; absent or null scope means once, any other key
// is refused.
struct ApprovePendingActionBody {
  std::optional<ApprovalScope> approval_scope;
};
constexpr auto json_record(json::Tag<ApprovePendingActionBody>) {
  return json::record<ApprovePendingActionBody>(
             "ApprovePendingActionBody",
             json::defaulted("approval_scope", &ApprovePendingActionBody::approval_scope))
      .refusing_unknown_keys();
}

boost::asio::awaitable<http::Response> get_pending_actions(const AppState& state, http::Request&,
                                                           const http::Captures&);
boost::asio::awaitable<http::Response> approve_pending_action(const AppState& state,
                                                              http::Request& request,
                                                              const http::Captures& captures);
boost::asio::awaitable<http::Response> reject_pending_action(const AppState& state, http::Request&,
                                                             const http::Captures& captures);

}  // namespace korvend::daemon
