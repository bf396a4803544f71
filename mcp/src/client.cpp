/*
 * Routes each MCP operation to the HTTP or the stdio transport by the alternative held in the
 * client's `transport`. Listing and calling tools first go through `mcp_ensure_ready`, then
 * `mcp_request`, and turn the raw JSON result into typed values. Each step hands back a `Result`,
 * and the first error ends the operation and is returned as it is. Copies of a client share its
 * session id and stdio state through shared pointers.
 */
#include "mcp/src/client.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/src/text.hpp"
#include "mcp/src/http_transport.hpp"
#include "mcp/src/messages.hpp"
#include "mcp/src/stdio_transport.hpp"

namespace korvend::mcp {

namespace {

namespace asio = boost::asio;

// One HTTP client serves every MCP client, so connections to a server are
// kept between operations.
std::shared_ptr<net::HttpClient> shared_http_client() {
  // The static is initialized once, on the first call, even when several threads arrive together.
  // The function has no way to return an error, so a failed build prints its reason and ends the
  // process.
  static const std::shared_ptr<net::HttpClient> client = [] {
    net::HttpClient::Options options;
    options.connect_timeout = std::chrono::seconds(10);
    Result<std::shared_ptr<net::HttpClient>> made = net::HttpClient::create(std::move(options));
    if (!made) {
      std::string line =
          fmt::format("korvend: the MCP HTTP client cannot be built: {}\n", made.error().message());
      std::fputs(line.c_str(), stderr);
      std::abort();
    }
    return *made;
  }();
  return client;
}

}  // namespace

std::optional<std::string> McpSessionId::get() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return id_;
}

std::optional<std::string> McpSessionId::store_if_empty(std::optional<std::string> id) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Test and store happen under one lock, so of two initializes racing with "a" and "b" the first
  // to get here wins and both callers receive its id. An empty `id` leaves the slot open for a
  // later one.
  if (!id_) id_ = std::move(id);
  return id_;
}

std::optional<std::string> bearer_token_from_env(const std::optional<std::string>& variable) {
  if (!variable) return std::nullopt;
  const char* value = std::getenv(variable->c_str());
  // The null test must come first: the UTF-8 check and the trim both read the text behind the
  // pointer.
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  std::string_view token = text::trim(value);
  if (token.empty()) return std::nullopt;
  // `token` only views the environment's memory, so the caller gets a copy of its own.
  return std::string(token);
}

McpClient mcp_client(std::string name, const McpServerTransport& transport, McpLimits limits) {
  McpClient client;
  client.name = std::move(name);
  if (const auto* http = std::get_if<McpHttpServer>(&transport)) {
    client.transport = McpClient::Http{http->url, bearer_token_from_env(http->auth_bearer_env)};
  } else {
    client.transport = McpClient::Stdio{make_mcp_stdio_state(std::get<McpStdioServer>(transport))};
  }
  client.http = shared_http_client();
  client.session_id = std::make_shared<McpSessionId>();
  client.limits = limits;
  return client;
}

asio::awaitable<Result<std::optional<nlohmann::json>>> mcp_ensure_ready(McpClient& client) {
  if (std::holds_alternative<McpClient::Stdio>(client.transport)) {
    co_return co_await mcp_stdio_ensure_ready(client);
  }
  Result<McpHttpInitialized> initialized = co_await mcp_http_initialize(client);
  if (!initialized) co_return std::unexpected(std::move(initialized.error()));
  co_return std::optional<nlohmann::json>(std::move(initialized->result));
}

asio::awaitable<Result<nlohmann::json>> mcp_request(McpClient& client, std::string method,
                                                    std::optional<nlohmann::json> params,
                                                    NotificationSink sink) {
  if (std::holds_alternative<McpClient::Stdio>(client.transport)) {
    co_return co_await mcp_stdio_request(client, method, params, sink);
  }
  co_return co_await mcp_http_request(client, method, params, sink);
}

asio::awaitable<Result<std::vector<McpTool>>> mcp_list_tools(McpClient& client) {
  Result<std::optional<nlohmann::json>> ready = co_await mcp_ensure_ready(client);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  std::shared_ptr<McpStdioTools> stdio_tools;
  if (const auto* stdio = std::get_if<McpClient::Stdio>(&client.transport)) {
    // The lock is a temporary, released at the end of this statement and so not held during the
    // request below. The copied pointer keeps this tools object alive, and the listing goes to it
    // even if the state's pointer is replaced meanwhile.
    stdio_tools = (co_await stdio->state->lock())->tools;
    if (std::optional<std::vector<McpTool>> cached = stdio_tools->cached()) co_return *cached;
  }
  Result<nlohmann::json> result = co_await mcp_request(client, "tools/list", std::nullopt);
  if (!result) co_return std::unexpected(std::move(result.error()));
  Result<std::vector<McpTool>> tools = parse_tools_list_result(std::move(*result), client.name);
  // `stdio_tools` is null over HTTP, so nothing is cached there. A listing that fails to parse is
  // not kept either.
  if (tools && stdio_tools) stdio_tools->keep(*tools);
  co_return tools;
}

asio::awaitable<Result<McpToolCallResult>> mcp_call_tool(McpClient& client, std::string tool_name,
                                                         nlohmann::json arguments,
                                                         NotificationSink sink) {
  Result<std::optional<nlohmann::json>> ready = co_await mcp_ensure_ready(client);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  // This runs after the server was made usable, so a failed start or handshake is reported ahead
  // of bad arguments.
  if (!arguments.is_object()) {
    co_return std::unexpected(Error("MCP tools/call arguments must be an object"));
  }
  Result<nlohmann::json> result = co_await mcp_request(
      client, "tools/call", mcp_tool_call_params(std::move(tool_name), std::move(arguments)),
      std::move(sink));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return tool_call_result(std::move(*result));
}

}  // namespace korvend::mcp
