// The audit views: the newest lines of the tool-call journal and the
// verification of the audit table's hash chain. Both only read.
#pragma once

#include "daemon/src/routes/common.hpp"

namespace korvend::daemon {

// GET /api/audit/tool_calls?limit=N (default 50, at most 500): the last N
// records of the journal, oldest first.
boost::asio::awaitable<http::Response> list_tool_audit_records(const AppState& state,
                                                               http::Request& request,
                                                               const http::Captures&);

// GET /api/audit/chain/verify: verdict "valid", or "broken" with the row id
// and the reason.
boost::asio::awaitable<http::Response> verify_audit_chain(const AppState& state, http::Request&,
                                                          const http::Captures&);

}  // namespace korvend::daemon
