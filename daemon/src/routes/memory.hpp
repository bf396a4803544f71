// The memory routes: POST /api/memory (write), POST /api/memory/search (plain
// ranking) and POST /api/memory/{id}/invalidate.
#pragma once

#include "daemon/src/routes/common.hpp"

namespace korvend::daemon {

// Answers with the stored entry, including the id that invalidation needs; 400 if the input is
// rejected, 500 if it could not be stored.
boost::asio::awaitable<http::Response> create_memory_entry(const AppState& state,
                                                           http::Request& request,
                                                           const http::Captures&);
// A search that matches nothing is a success, not a 404.
boost::asio::awaitable<http::Response> search_memory_entries(const AppState& state,
                                                             http::Request& request,
                                                             const http::Captures&);
// Needs an `id` capture. Can be repeated: a second call answers ok with `already_invalidated`, and
// an unknown id is a 404.
boost::asio::awaitable<http::Response> invalidate_memory_entry(const AppState& state,
                                                               http::Request&,
                                                               const http::Captures& captures);

}  // namespace korvend::daemon
