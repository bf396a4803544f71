// The loop routes: creating, listing, pausing, resuming, deleting and firing
// loop triggers, and reading their run records.
#pragma once

#include "daemon/src/routes/common.hpp"

namespace korvend::daemon {

// Answers with the trigger as created, or 400 when the registry refuses the body's contents.
boost::asio::awaitable<http::Response> create_loop_trigger_route(const AppState& state,
                                                                 http::Request& request,
                                                                 const http::Captures&);
// Answers with the triggers under `items`, in the registry's order.
boost::asio::awaitable<http::Response> list_loop_triggers_route(const AppState& state,
                                                                http::Request&,
                                                                const http::Captures&);
// Needs an `id` capture and answers 404 when no trigger was removed, so deleting the same trigger
// twice does not succeed twice.
boost::asio::awaitable<http::Response> delete_loop_trigger_route(const AppState& state,
                                                                 http::Request&,
                                                                 const http::Captures& captures);
// Sets the status to kPaused; an unknown id is a 404.
boost::asio::awaitable<http::Response> pause_loop_trigger_route(const AppState& state,
                                                                http::Request&,
                                                                const http::Captures& captures);
// Sets the status to kActive, the reverse of pausing, with the same 404.
boost::asio::awaitable<http::Response> resume_loop_trigger_route(const AppState& state,
                                                                 http::Request&,
                                                                 const http::Captures& captures);
// Answers 200 once the trigger is fired, 404 for an unknown id, and 409 when it is running or not
// active.
boost::asio::awaitable<http::Response> fire_loop_trigger_route(const AppState& state,
                                                               http::Request&,
                                                               const http::Captures& captures);
// Takes no filter from the request: the answer holds what list_runs returns.
boost::asio::awaitable<http::Response> list_loop_runs_route(const AppState& state, http::Request&,
                                                            const http::Captures&);
// Here `id` names a run, not a trigger, and an unknown one has its own 404 message.
boost::asio::awaitable<http::Response> get_loop_run_route(const AppState& state, http::Request&,
                                                          const http::Captures& captures);

}  // namespace korvend::daemon
