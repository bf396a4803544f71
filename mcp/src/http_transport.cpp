#include "mcp/src/http_transport.hpp"

#include <fmt/format.h>

#include <memory>

#include "base/src/log.hpp"
#include "base/src/net/async_send.hpp"
#include "base/src/net/error_body.hpp"
#include "base/src/net/http_status.hpp"
#include "base/src/net/response_json.hpp"
#include "mcp/src/log_target.hpp"
#include "mcp/src/messages.hpp"

namespace korvend::mcp {

namespace {

namespace asio = boost::asio;

constexpr char kAccept[] = "application/json, text/event-stream";

// A header value that is plain visible text (what a server may put in a
// session id or a content type); anything else counts as absent.
std::optional<std::string> plain_header(const net::HttpHeaders& headers, std::string_view name) {
  std::optional<std::string_view> value = net::find_header(headers, name);
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if ((c < 0x20 && c != '\t') || c >= 0x7f) return std::nullopt;
  }
  return std::string(*value);
}

bool is_success(int status) { return status >= 200 && status <= 299; }

bool is_event_stream(const net::HttpHeaders& headers) {
  return plain_header(headers, "content-type")
             .value_or("application/json")
             .find("text/event-stream") != std::string::npos;
}

// What one POST brought back, and how far it got.
struct Exchange {
  // Set when the transfer gave no response: before the head arrived, or
  // after it when the caller's deadline or cancellation stopped the body.
  std::optional<net::HttpError> failure;
  bool head_seen = false;
  int status = 0;
  net::HttpHeaders headers;
  bool streamed = false;
  std::optional<net::HttpResponse> response;
  std::unique_ptr<McpEventStream> stream;
};

asio::awaitable<std::unique_ptr<Exchange>> post(const McpClient& client, std::string_view method,
                                                const nlohmann::json& message,
                                                const std::optional<std::string>& session_id,
                                                const NotificationSink& sink) {
  const auto& http = std::get<McpClient::Http>(client.transport);
  auto exchange = std::make_unique<Exchange>();
  Exchange& ex = *exchange;
  // Progress notifications count only when they carry the token this
  // request sent.
  const nlohmann::json* token = mcp_request_progress_token(message);
  ex.stream = std::make_unique<McpEventStream>(
      sink, token ? std::optional<nlohmann::json>(*token) : std::nullopt);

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
  const bool tool_call = method == "tools/call";
  std::optional<net::TransferDeadline> deadline;
  if (tool_call) {
    request.timeout = std::chrono::nanoseconds(0);
    deadline.emplace(net::TransferDeadline::Clock::now() + client.limits.tool_call);
  } else {
    request.timeout = client.limits.request;
  }
  net::BodyReader reader{
      [&](int status, const net::HttpHeaders& headers) {
        ex.head_seen = true;
        ex.status = status;
        ex.headers = headers;
        ex.streamed = is_success(status) && is_event_stream(headers);
        if (ex.streamed && deadline) {
          deadline->move_to(net::TransferDeadline::Clock::now() + client.limits.event_stream);
        }
        return ex.streamed;
      },
      [&](std::string_view chunk) { return ex.stream->feed(chunk); }};

  log::debug(kLogTarget, "MCP HTTP request", {{"server", client.name}, {"method", method}});
  auto sent =
      co_await net::send_async(*client.http, request, &reader, deadline ? &*deadline : nullptr);
  if (sent) {
    ex.head_seen = true;
    ex.status = sent->status;
    ex.headers = sent->headers;
    ex.response = std::move(*sent);
  } else {
    ex.failure = std::move(sent.error());
  }
  co_return exchange;
}

// The error texts of one kind of exchange.
struct Texts {
  const char* failed;    // "... failed for `{}`"
  const char* returned;  // "... returned {}: {}"
  const char* not_json;  // "... was not JSON for `{}`"
};
constexpr Texts kInitializeTexts = {"MCP HTTP initialize failed for `{}`",
                                    "MCP HTTP initialize returned {}: {}",
                                    "MCP HTTP initialize response was not JSON for `{}`"};
constexpr Texts kRequestTexts = {"MCP HTTP request failed for `{}`",
                                 "MCP HTTP request returned {}: {}",
                                 "MCP HTTP response was not JSON for `{}`"};

std::string status_error(const char* text, const Exchange& ex) {
  std::string body = ex.response ? net::read_body_text(*ex.response) : net::kUnreadableBody;
  return fmt::format(fmt::runtime(text), net::status_text(ex.status), body);
}

Result<nlohmann::json> read_event_stream(const McpClient& client, std::string_view method,
                                         const Exchange& ex) {
  const std::string& name = client.name;
  if (ex.failure) {
    if (ex.failure->kind == net::TransportFailure::kTimeout) {
      return fail(fmt::format("MCP SSE stream timed out for `{}`", name));
    }
    return fail(Error(fmt::format("MCP SSE read failed for `{}`", name), ex.failure->error));
  }
  if (ex.response->body_error) {
    if (ex.response->body_timed_out && !ex.stream->line_too_long()) {
      return fail(fmt::format("MCP SSE stream timed out for `{}`", name));
    }
    Error cause = ex.stream->line_too_long()
                      ? Error(fmt::format("a stream line is longer than {} bytes",
                                          net::kMaxBufferedBodyBytes))
                      : *ex.response->body_error;
    return fail(Error(fmt::format("MCP SSE read failed for `{}`", name), std::move(cause)));
  }
  if (!ex.stream->final_message()) {
    return failf("MCP SSE stream for `{}` ended without a final JSON-RPC response", name);
  }
  return mcp_check_response(name, method, *ex.stream->final_message());
}

// The result of a request's answer: status, then an event stream or a JSON
// body, then the response check.
Result<nlohmann::json> read_answer(const McpClient& client, std::string_view method,
                                   const Exchange& ex, const Texts& texts) {
  const std::string& name = client.name;
  if (!ex.head_seen) {
    Error cause = ex.failure ? ex.failure->error : Error("no answer");
    return fail(Error(fmt::format(fmt::runtime(texts.failed), name), std::move(cause)));
  }
  if (!is_success(ex.status)) return fail(status_error(texts.returned, ex));
  if (ex.streamed) return read_event_stream(client, method, ex);
  std::string not_json = fmt::format(fmt::runtime(texts.not_json), name);
  if (ex.failure) return fail(Error(std::move(not_json), ex.failure->error));
  Result<nlohmann::json> answer = net::poll_response_json(*ex.response);
  if (!answer) return fail(std::move(answer.error()).context(std::move(not_json)));
  return mcp_check_response(name, method, *answer);
}

}  // namespace

asio::awaitable<Result<McpHttpInitialized>> mcp_http_initialize(const McpClient& client) {
  const std::string& name = client.name;
  nlohmann::json message = mcp_request_message("initialize", mcp_initialize_params());
  std::unique_ptr<Exchange> ex =
      co_await post(client, "initialize", message, std::nullopt, nullptr);
  Result<nlohmann::json> result = read_answer(client, "initialize", *ex, kInitializeTexts);
  if (!result) co_return std::unexpected(std::move(result.error()));

  std::optional<std::string> session_id = plain_header(ex->headers, "mcp-session-id");
  if (session_id && session_id->empty()) session_id.reset();
  if (!session_id) co_return McpHttpInitialized{client.session_id->get(), std::move(*result)};

  std::unique_ptr<Exchange> notified = co_await post(
      client, "notifications/initialized", mcp_initialized_notification(), session_id, nullptr);
  if (!notified->head_seen) {
    Error cause = notified->failure ? notified->failure->error : Error("no answer");
    co_return std::unexpected(
        Error(fmt::format("MCP HTTP initialized notification failed for `{}`", name), cause));
  }
  if (!is_success(notified->status)) {
    co_return std::unexpected(
        Error(status_error("MCP HTTP initialized notification returned {}: {}", *notified)));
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
  std::unique_ptr<Exchange> ex = co_await post(client, method, message, session_id, sink);
  co_return read_answer(client, method, *ex, kRequestTexts);
}

}  // namespace korvend::mcp
