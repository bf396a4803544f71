// The MCP client over HTTP ("http", "streamable_http"): every message is a
// POST to the server's URL with a JSON body, the header Accept
// "application/json, text/event-stream" (servers refuse requests that do not
// take both) and, when the client has a token, "Authorization: Bearer ...".
// Requests after the initialize carry the session id the server gave in
// "Mcp-Session-Id". An answer is a JSON body or an event stream whose last
// final message counts (event_stream.hpp). Redirects are not followed: a 3xx
// is an answer like any other status.
//
// Limits: 10 s to connect; 30 s for the initialize, the initialized
// notification and "tools/list", head and body; for "tools/call" 300 s for
// the head and a JSON body, and 300 s from the head for an event stream.
// What an answer may hold is bounded by its reader (answer_reader.hpp), and
// an answer must carry the request's id.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/error.hpp"
#include "mcp/src/client.hpp"

namespace korvend::mcp {

struct McpHttpInitialized {
  std::optional<std::string> session_id;  // the id the client holds afterwards
  nlohmann::json result;
};

// Posts "initialize"; when the server gave a session id, posts the
// initialized notification with it and stores it in the client unless one is
// stored already. A server without session ids gets no notification.
boost::asio::awaitable<Result<McpHttpInitialized>> mcp_http_initialize(const McpClient& client);

// The HTTP branch of mcp_request.
boost::asio::awaitable<Result<nlohmann::json>> mcp_http_request(
    const McpClient& client, std::string_view method, const std::optional<nlohmann::json>& params,
    const NotificationSink& sink);

}  // namespace korvend::mcp
