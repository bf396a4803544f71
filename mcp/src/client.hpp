// The MCP client: made for one operation (one listing of a server's tools or
// one tool call) and dropped after it. It speaks JSON-RPC 2.0 with protocol
// version "2025-11-25": it makes its server usable (initialize), lists its
// tools and calls one of them.
//
// A server is reached over HTTP (see http_transport.hpp) or runs as a child
// process speaking over its standard streams (see stdio_transport.hpp).
//
// The operations are coroutines for the shared runtime: HTTP transfers run
// on its blocking pool, and cancelling the awaiting coroutine stops a
// request in flight. Nothing throws out of them. A client may be used by
// several coroutines at once; its copies share the HTTP session id and the
// stdio server, which lives until the last copy is dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/src/async/async_locked.hpp"
#include "base/src/error.hpp"
#include "base/src/net/http_client.hpp"
#include "mcp/src/event_stream.hpp"
#include "mcp/src/tool.hpp"

namespace korvend::mcp {

// Confinement settings of a stdio server.
struct McpStdioSandbox {
  bool allow_network = false;
  std::vector<std::string> read;
  std::vector<std::string> write;
  std::vector<std::string> env;

  bool operator==(const McpStdioSandbox&) const = default;
};

// How a server is reached, as its plugin declares it.
struct McpHttpServer {
  std::string url;
  // Names the environment variable holding the bearer token.
  std::optional<std::string> auth_bearer_env;

  bool operator==(const McpHttpServer&) const = default;
};
struct McpStdioServer {
  std::string command;
  std::vector<std::string> args;
  std::optional<McpStdioSandbox> sandbox;

  bool operator==(const McpStdioServer&) const = default;
};
using McpServerTransport = std::variant<McpHttpServer, McpStdioServer>;

// Time limits of one client's requests. HTTP connections are always given
// 10 s to be established.
struct McpLimits {
  // Every request but "tools/call", head and body.
  std::chrono::milliseconds request{std::chrono::seconds(30)};
  // The head and a JSON body of a "tools/call" answer.
  std::chrono::milliseconds tool_call{std::chrono::seconds(300)};
  // Reading a "tools/call" answer sent as an event stream, from its head on.
  std::chrono::milliseconds event_stream{std::chrono::seconds(300)};
  // The wait for the answer of a stdio request, from its writing on.
  std::chrono::milliseconds stdio_response{std::chrono::seconds(10)};
  // The longest line (one message) a stdio server may write, set for a
  // server by the client whose request starts it; a longer one ends its
  // session ("MCP stdio read error: a line is longer than <n> bytes").
  size_t stdio_line_bytes = net::kMaxBufferedBodyBytes;
};

struct McpStdioState;
using McpStdioShared = AsyncLocked<McpStdioState>;

// The HTTP session id a server gave, shared by the copies of one client: set
// by the first initialize that returns one, then fixed.
class McpSessionId {
 public:
  std::optional<std::string> get() const;
  // Stores `id` unless one is stored already; returns the id now stored.
  std::optional<std::string> store_if_empty(std::optional<std::string> id);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> id_;
};

struct McpClient {
  struct Http {
    std::string url;
    std::optional<std::string> bearer_token;
  };
  struct Stdio {
    std::shared_ptr<McpStdioShared> state;
  };

  // "{plugin name} / {server id}": how error texts name the server.
  std::string name;
  std::variant<Http, Stdio> transport;
  std::shared_ptr<net::HttpClient> http;
  std::shared_ptr<McpSessionId> session_id;
  McpLimits limits;
};

// Builds a client; starts and sends nothing. For HTTP the bearer token is
// read from the environment now (bearer_token_from_env); a stdio client gets
// a state of its own with copies of the command, its arguments and the
// sandbox settings.
McpClient mcp_client(std::string name, const McpServerTransport& transport, McpLimits limits = {});

// The value of the named environment variable trimmed of white space; none
// when no variable is named, it is unset, not valid UTF-8 or blank.
std::optional<std::string> bearer_token_from_env(const std::optional<std::string>& variable);

// Makes the server usable. HTTP: always runs the initialize exchange and
// gives its result. Stdio: starts the server when it is not running and
// runs the handshake when it has not succeeded yet; gives the stored
// initialize result.
boost::asio::awaitable<Result<std::optional<nlohmann::json>>> mcp_ensure_ready(McpClient& client);

// Sends one request and gives the `result` of its answer after
// mcp_check_response. Over HTTP a client without a session id initializes
// first; over stdio any method but "initialize" is preceded by what
// mcp_ensure_ready does. `sink` receives the server's notifications for the
// request: over HTTP every message with a `method` on its event-stream
// answer; over stdio the progress notifications. Either way a progress
// notification reaches it only when it carries the token of the request's
// "params._meta.progressToken", and only while the request waits for its
// answer.
boost::asio::awaitable<Result<nlohmann::json>> mcp_request(McpClient& client, std::string method,
                                                           std::optional<nlohmann::json> params,
                                                           NotificationSink sink = nullptr);

// Makes the server usable, then lists its tools ("tools/list", no params).
// A stdio client answers from its tools cache when it holds a listing, and
// keeps a new listing unless the server announced a change of its tools
// meanwhile.
boost::asio::awaitable<Result<std::vector<McpTool>>> mcp_list_tools(McpClient& client);

// Makes the server usable, then calls one tool. Arguments that are not a
// JSON object fail with "MCP tools/call arguments must be an object" before
// anything is called. The call carries a progress token of its own
// (mcp_tool_call_params); the server's progress notifications bearing it go
// to `sink`.
boost::asio::awaitable<Result<McpToolCallResult>> mcp_call_tool(McpClient& client,
                                                                std::string tool_name,
                                                                nlohmann::json arguments,
                                                                NotificationSink sink = nullptr);

}  // namespace korvend::mcp
