// Brief routes: storing a decision brief, listing and reading briefs, and
// moving a brief to another status.
#pragma once

#include "daemon/src/routes/common.hpp"

namespace korvend::daemon {

// POST /api/briefs: 201 {"brief": the posted document, "ok"}; 400 "缺少简报
// ID"; 500 with the store's error.
boost::asio::awaitable<http::Response> create_brief_route(const AppState& state,
                                                          http::Request& request,
                                                          const http::Captures&);

// GET /api/briefs?status: 200 {"count", "items", "ok"}; 500 with the
// store's error.
boost::asio::awaitable<http::Response> list_briefs_route(const AppState& state,
                                                         http::Request& request,
                                                         const http::Captures&);

// GET /api/briefs/{id}: 200 {"brief", "ok", "status"}; 404 "简报不存在";
// 500 with the error.
boost::asio::awaitable<http::Response> get_brief_route(const AppState& state, http::Request&,
                                                       const http::Captures& captures);

// POST /api/briefs/{id}/resolve: 200 {"ok"}; 400 for a missing or unknown
// status; 404 "简报不存在"; 500 with the store's error.
boost::asio::awaitable<http::Response> resolve_brief_route(const AppState& state,
                                                           http::Request& request,
                                                           const http::Captures& captures);

}  // namespace korvend::daemon
