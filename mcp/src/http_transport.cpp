#include "mcp/src/http_transport.hpp"

#include <fmt/format.h>

#include <memory>

#include "base/src/log.hpp"
#include "base/src/net/async_send.hpp"
#include "mcp/src/answer_reader.hpp"
#include "mcp/src/log_target.hpp"
#include "mcp/src/messages.hpp"

namespace korvend::mcp {

namespace {

namespace asio = boost::asio;

constexpr char kAccept[] = "application/json, text/event-stream";

// What one POST brought back, and how far it got.
struct Exchange {
  Exchange(std::string client_name, McpExchange kind, const nlohmann::json& message,
           NotificationSink sink)
      : reader(std::move(client_name), kind, message, std::move(sink)) {}

  McpAnswerReader reader;
  // Set when the transfer gave no answer's head.
  std::optional<net::HttpError> failure;
  bool head_seen = false;
  net::HttpHeaders headers;
  McpBodyEnd end;
};

// "{text}: {cause}": a failure before any answer names its cause.
Error failed_error(const char* text, const std::string& name, const Exchange& ex) {
  Error cause = ex.failure ? ex.failure->error : Error("no answer");
  std::string message = fmt::format(fmt::runtime(text), name) + ": " + cause.message();
  return Error(std::move(message), std::move(cause));
}

asio::awaitable<std::unique_ptr<Exchange>> post(const McpClient& client, McpExchange kind,
                                                const nlohmann::json& message,
                                                const std::optional<std::string>& session_id,
                                                const NotificationSink& sink) {
  const auto& http = std::get<McpClient::Http>(client.transport);
  auto exchange = std::make_unique<Exchange>(client.name, kind, message, sink);
  Exchange& ex = *exchange;

  net::HttpRequest request = net::client_post(http.url);
  request.headers.emplace_back("Accept", kAccept);
  if (http.bearer_token) {
    request.headers.emplace_back("Authorization", "Bearer " + *http.bearer_token);
  }
  if (session_id) request.headers.emplace_back("Mcp-Session-Id", *session_id);
  net::set_json_body(request, message);

  // A tool call may take long: its answer's head and JSON body get their own
  // limit, and an event stream its own limit from the head on. The other
  // messages are bounded as a whole.
  const std::string method = message.value("method", "");
  const bool tool_call = method == "tools/call";
  std::optional<net::TransferDeadline> deadline;
  if (tool_call) {
    request.timeout = std::chrono::nanoseconds(0);
    deadline.emplace(net::TransferDeadline::Clock::now() + client.limits.tool_call);
  } else {
    request.timeout = client.limits.request;
  }
  ex.end.limit = tool_call ? client.limits.tool_call : client.limits.request;
  // Every body goes through the reader, which bounds what it keeps.
  net::BodyReader reader{
      [&](int status, const net::HttpHeaders& headers) {
        ex.head_seen = true;
        ex.headers = headers;
        if (ex.reader.head(status, headers) && deadline) {
          deadline->move_to(net::TransferDeadline::Clock::now() + client.limits.event_stream);
          ex.end.limit = client.limits.event_stream;
        }
        return true;
      },
      [&](std::string_view chunk) { return ex.reader.feed(chunk); }};

  log::debug(kLogTarget, "MCP HTTP request", {{"server", client.name}, {"method", method}});
  auto sent =
      co_await net::send_async(*client.http, request, &reader, deadline ? &*deadline : nullptr);
  if (sent) {
    if (!ex.head_seen) {
      // An answer whose body the client read without asking the reader.
      ex.head_seen = true;
      ex.headers = sent->headers;
      ex.reader.head(sent->status, sent->headers);
      if (!sent->body.empty()) ex.reader.feed(sent->body);
    }
    ex.end.error = std::move(sent->body_error);
    ex.end.timed_out = sent->body_timed_out;
  } else if (ex.head_seen) {
    // The caller's deadline or cancellation stopped the body.
    ex.end.timed_out = sent.error().kind == net::TransportFailure::kTimeout;
    ex.end.error = std::move(sent.error().error);
  } else {
    ex.failure = std::move(sent.error());
  }
  co_return exchange;
}

// The result of a request's answer: a failure before the head names its
// cause; the reader does the rest.
Result<nlohmann::json> read_answer(Exchange& ex, const char* failed, const std::string& name) {
  if (!ex.head_seen) return fail(failed_error(failed, name, ex));
  return ex.reader.finish(ex.end);
}

constexpr char kInitializeFailed[] = "MCP HTTP initialize failed for `{}`";
constexpr char kRequestFailed[] = "MCP HTTP request failed for `{}`";

}  // namespace

asio::awaitable<Result<McpHttpInitialized>> mcp_http_initialize(const McpClient& client) {
  const std::string& name = client.name;
  nlohmann::json message = mcp_request_message("initialize", mcp_initialize_params());
  std::unique_ptr<Exchange> ex =
      co_await post(client, McpExchange::kInitialize, message, std::nullopt, nullptr);
  Result<nlohmann::json> result = read_answer(*ex, kInitializeFailed, name);
  if (!result) co_return std::unexpected(std::move(result.error()));

  std::optional<std::string> session_id = mcp_plain_header(ex->headers, "mcp-session-id");
  if (session_id && session_id->empty()) session_id.reset();
  if (!session_id) co_return McpHttpInitialized{client.session_id->get(), std::move(*result)};

  std::unique_ptr<Exchange> notified = co_await post(
      client, McpExchange::kNotification, mcp_initialized_notification(), session_id, nullptr);
  if (!notified->head_seen) {
    co_return std::unexpected(
        failed_error("MCP HTTP initialized notification failed for `{}`", name, *notified));
  }
  if (!notified->reader.success()) {
    Result<nlohmann::json> refused = notified->reader.finish(notified->end);
    co_return std::unexpected(std::move(refused.error()));
  }
  co_return McpHttpInitialized{client.session_id->store_if_empty(std::move(session_id)),
                               std::move(*result)};
}

asio::awaitable<Result<nlohmann::json>> mcp_http_request(
    const McpClient& client, std::string_view method, const std::optional<nlohmann::json>& params,
    const NotificationSink& sink) {
  std::optional<std::string> session_id;
  if (method != "initialize") {
    session_id = client.session_id->get();
    if (!session_id) {
      // A server that never gives a session id is initialized again before
      // every request.
      Result<McpHttpInitialized> initialized = co_await mcp_http_initialize(client);
      if (!initialized) co_return std::unexpected(std::move(initialized.error()));
      session_id = std::move(initialized->session_id);
    }
  }
  nlohmann::json message = mcp_request_message(method, params);
  std::unique_ptr<Exchange> ex =
      co_await post(client, McpExchange::kRequest, message, session_id, sink);
  co_return read_answer(*ex, kRequestFailed, client.name);
}

}  // namespace korvend::mcp
