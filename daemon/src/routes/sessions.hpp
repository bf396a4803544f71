// Session routes: creating, listing, deleting and aborting sessions, posting
// a message, and reading back a session's stored events, goals and user
// messages and its live event stream. Read routes do not check that the
// session exists: an unknown id reads as empty lists.
#pragma once

#include "daemon/src/routes/common.hpp"

namespace korvend::daemon {

// POST /api/sessions: 200 {session_id[, host_id][, client_label]} in that
// order, or 404 host_not_registered.
boost::asio::awaitable<http::Response> create_session_route(const AppState& state,
                                                            http::Request& request,
                                                            const http::Captures&);

// GET /api/sessions?limit=N: the most recently updated sessions (100 when
// no limit is given; 0 reads as 1, more than 500 as 500).
boost::asio::awaitable<http::Response> list_sessions_route(const AppState& state,
                                                           http::Request& request,
                                                           const http::Captures&);

// GET /api/sessions/incomplete?limit=N&offset=M: the unfinished sessions,
// oldest first, M of them skipped (default 0), then as many as the limit of
// GET /api/sessions gives.
boost::asio::awaitable<http::Response> get_incomplete_sessions_route(const AppState& state,
                                                                     http::Request& request,
                                                                     const http::Captures&);

// DELETE /api/sessions: every session that is not running.
boost::asio::awaitable<http::Response> delete_all_sessions_route(const AppState& state,
                                                                 http::Request&,
                                                                 const http::Captures&);

// DELETE /api/sessions/{id}
boost::asio::awaitable<http::Response> delete_session_route(const AppState& state, http::Request&,
                                                            const http::Captures& captures);

// POST /api/sessions/{id}/messages: 202 with the new run's id and the last
// event number, 404 session_deleted or 409 session_busy.
boost::asio::awaitable<http::Response> post_session_message_route(const AppState& state,
                                                                  http::Request& request,
                                                                  const http::Captures& captures);

// POST /api/sessions/{id}/abort
boost::asio::awaitable<http::Response> abort_session_route(const AppState& state, http::Request&,
                                                           const http::Captures& captures);

// POST /api/sessions/{id}/tool_result: a client host's outcome of a call
// of the session. 200 {delivered, ok, tool_call_id} (both flags false when
// the waiting call no longer listened), 404 when the session has no such
// queued call, 400 tool_call_id_required for a blank id.
boost::asio::awaitable<http::Response> post_tool_result_route(const AppState& state,
                                                              http::Request& request,
                                                              const http::Captures& captures);

// GET /api/sessions/{id}/events?after_seq=S&limit=N: the stored events of
// the session with a seq above S (default 0). Without a limit, all of them;
// with one (0 reads as 1, more than 500 as 500), a page of at most N events
// and, when more follow it, `next_after_seq`: the cursor of the next page.
boost::asio::awaitable<http::Response> get_session_events(const AppState& state,
                                                          http::Request& request,
                                                          const http::Captures& captures);

// GET /api/sessions/{id}/goals: the session's goals, oldest first.
boost::asio::awaitable<http::Response> get_session_goals_route(const AppState& state,
                                                               http::Request&,
                                                               const http::Captures& captures);

// GET /api/sessions/{id}/user_messages: the stored user messages in order.
boost::asio::awaitable<http::Response> get_user_messages_route(const AppState& state,
                                                               http::Request&,
                                                               const http::Captures& captures);

// GET /api/sessions/{id}/stream: replay after the cursor (query `after_seq`,
// else the "last-event-id" header, else 0), then the end or the live events.
boost::asio::awaitable<http::Response> stream_session_events(const AppState& state,
                                                             http::Request& request,
                                                             const http::Captures& captures);

}  // namespace korvend::daemon
