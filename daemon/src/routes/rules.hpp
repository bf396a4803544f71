// The permission-rule routes: GET and POST /api/rules, DELETE
// /api/rules/{tool_name}.
#pragma once

#include "daemon/src/routes/common.hpp"

namespace korvend::daemon {

// Answers with the stored rules in `persistent_rules`, those that an "always" approval wrote to
// settings.json among them.
boost::asio::awaitable<http::Response> list_permission_rules_route(const AppState& state,
                                                                   http::Request&,
                                                                   const http::Captures&);
// Answers 201 once the rule is in settings.json, or 500 with "persist failed: " and the reason
// when that file cannot be written.
boost::asio::awaitable<http::Response> add_permission_rule_route(const AppState& state,
                                                                 http::Request& request,
                                                                 const http::Captures&);
// Matches by the tool name from the path and answers 200 with the number of rules taken out in
// `removed`.
boost::asio::awaitable<http::Response> delete_permission_rule_route(const AppState& state,
                                                                    http::Request&,
                                                                    const http::Captures& captures);

}  // namespace korvend::daemon
