/*
 * Turns one HTTP reply to a JSON-RPC POST into a result or an error text. `head` must come first:
 * it stores the status and content type that decide whether `feed` hands chunks to the
 * event-stream parser or gathers them in `body_`. `finish` then looks at the status before
 * anything else and takes the error, stream or JSON path. Both success paths end in
 * `mcp_check_response`, and both move the parsed message out, so `finish` is meant to be called
 * once per reader.
 */
#include "mcp/src/answer_reader.hpp"

#include <fmt/format.h>

#include "base/src/json_reader.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/net/charset.hpp"
#include "base/src/net/error_body.hpp"
#include "base/src/net/http_status.hpp"
#include "mcp/src/limits.hpp"
#include "mcp/src/messages.hpp"

namespace korvend::mcp {

namespace {

// The error texts of one kind of exchange; each takes the client's name
// first.
struct Texts {
  const char* returned;   // "... returned {status}: {body}"
  const char* not_json;   // "... was not JSON for `{}`"
  const char* timed_out;  // "... timed out for `{}` after {limit}"
  const char* too_large;  // "... for `{}` is larger than ... {bytes} bytes"
  const char* other_id;   // "... for `{}` carries id {}, not the request's id {}"
  const char* too_many;   // "... for `{}` holds more than ... {values} JSON values"
};
// The placeholders are numbered because every caller passes the same arguments for a field and a
// text may skip some: `returned` leaves out the client name at {0}, and `too_large` here leaves
// out the method at {2}. The order of the entries must follow the fields of `Texts`, as they are
// all plain strings and a swap would still compile.
constexpr Texts kInitializeTexts = {
    "MCP HTTP initialize returned {1}: {2}",
    "MCP HTTP initialize response was not JSON for `{0}`",
    "MCP HTTP initialize response timed out for `{0}` after {1}",
    "MCP HTTP initialize response for `{0}` is larger than its limit of {1} bytes",
    "MCP HTTP initialize response for `{0}` carries id {1}, not the request's id {2}",
    "MCP HTTP initialize response for `{0}` holds more than its limit of {1} JSON values"};
constexpr Texts kRequestTexts = {
    "MCP HTTP request returned {1}: {2}",
    "MCP HTTP response was not JSON for `{0}`",
    "MCP HTTP response timed out for `{0}` after {1}",
    "MCP HTTP response to `{2}` for `{0}` is larger than its limit of {1} bytes",
    "MCP HTTP response for `{0}` carries id {1}, not the request's id {2}",
    "MCP HTTP response to `{2}` for `{0}` holds more than its limit of {1} JSON values"};

// Only the status text differs for a notification; the rest are shared with ordinary requests.
constexpr Texts kNotificationTexts = {"MCP HTTP initialized notification returned {1}: {2}",
                                      kRequestTexts.not_json,
                                      kRequestTexts.timed_out,
                                      kRequestTexts.too_large,
                                      kRequestTexts.other_id,
                                      kRequestTexts.too_many};

const Texts& texts_of(McpExchange exchange) {
  switch (exchange) {
    case McpExchange::kInitialize:
      return kInitializeTexts;
    case McpExchange::kNotification:
      return kNotificationTexts;
    case McpExchange::kRequest:
      break;
  }
  // Reached by `kRequest`, and keeps a return on every path out of the switch.
  return kRequestTexts;
}

// An id as an error text shows it: compact JSON, cut to a readable length.
std::string id_text(const nlohmann::json& id) {
  return net::truncate_error_body(json::compact(id), 100);
}

std::optional<nlohmann::json> progress_token_of(const nlohmann::json& request) {
  const nlohmann::json* token = mcp_request_progress_token(request);
  return token ? std::optional<nlohmann::json>(*token) : std::nullopt;
}

}  // namespace

std::optional<std::string> mcp_plain_header(const net::HttpHeaders& headers,
                                            std::string_view name) {
  std::optional<std::string_view> value = net::find_header(headers, name);
  if (!value) return std::nullopt;
  // Read as unsigned so that bytes from 0x80 up fall under the `>= 0x7f` test; as signed chars
  // they would be negative. One bad byte rejects the whole value rather than being stripped, while
  // a tab is let through.
  for (unsigned char c : *value) {
    if ((c < 0x20 && c != '\t') || c >= 0x7f) return std::nullopt;
  }
  return std::string(*value);
}

// The initializers build on each other: `limit_` needs `method_`, and `stream_` needs `method_`,
// `request_id_` and `limit_`, so those members must stay declared before it. A request without an
// `id` is held as JSON null, one without a `method` as an empty string.
McpAnswerReader::McpAnswerReader(std::string client_name, McpExchange exchange,
                                 const nlohmann::json& request, NotificationSink sink)
    : client_name_(std::move(client_name)),
      exchange_(exchange),
      method_(request.value("method", "")),
      request_id_(request.value("id", nlohmann::json())),
      limit_(mcp_answer_byte_limit(method_)),
      stream_(std::move(sink), progress_token_of(request), request_id_, limit_,
              kMaxOtherMessageBytes, mcp_answer_value_limit(method_)) {}

bool McpAnswerReader::head(int status, const net::HttpHeaders& headers) {
  status_ = status;
  std::optional<std::string> type = mcp_plain_header(headers, "content-type");
  // `success()` reads `status_`, so the status is stored first. An event-stream type on a 404
  // leaves this false, and the body is gathered as text to quote in the error.
  streamed_ = success() && type && type->find("text/event-stream") != std::string::npos;
  if (type) charset_ = net::charset_of_content_type(*type);
  return streamed_;
}

bool McpAnswerReader::feed(std::string_view chunk) {
  if (streamed_) return stream_.feed(chunk);
  std::size_t bound = success() ? limit_ : kMaxErrorBodyBytes;
  // `body_` never grows past `bound`, so the subtraction cannot wrap. With a 500 status, 65000
  // bytes held and a chunk of 1000, 536 are kept to reach 65536 and reading stops; a chunk of
  // exactly 536 would still be accepted.
  if (chunk.size() > bound - body_.size()) {
    body_.append(chunk.substr(0, bound - body_.size()));
    over_limit_ = true;
    return false;
  }
  body_.append(chunk);
  return true;
}

std::string McpAnswerReader::duration_text(std::chrono::milliseconds limit) {
  // 30000 ms gives "30 s", but 1500 ms stays "1500 ms" since whole seconds would lose the half.
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

Error McpAnswerReader::status_error() const {
  std::string body = net::decode_text(body_, charset_.value_or("utf-8"));
  if (over_limit_) body += "...";
  return Error(fmt::format(fmt::runtime(texts_of(exchange_).returned), client_name_,
                           net::status_text(status_), body));
}

Result<nlohmann::json> McpAnswerReader::finish(const McpBodyEnd& end) {
  // A bad status outranks a timeout or transport error: whatever part of the body arrived is
  // quoted with the status.
  if (!success()) {
    // A body cut off before any of it came cannot be quoted.
    if (end.error && body_.empty() && !over_limit_) {
      return fail(Error(fmt::format(fmt::runtime(texts_of(exchange_).returned), client_name_,
                                    net::status_text(status_), net::kUnreadableBody)));
    }
    return fail(status_error());
  }
  return streamed_ ? finish_stream(end) : finish_json(end);
}

Result<nlohmann::json> McpAnswerReader::finish_stream(const McpBodyEnd& end) {
  const std::string& name = client_name_;
  // The stream's own limits are checked before `end`, because stopping the reader also makes the
  // transport report an error, which would otherwise hide the real reason.
  if (stream_.line_too_long()) {
    return failf(
        "MCP SSE read failed for `{}`: an event-stream line is longer than its limit of {} bytes",
        name, limit_);
  }
  if (stream_.too_many_values()) {
    return failf(
        "MCP SSE read failed for `{}`: an event-stream line holds more than its limit of {} JSON "
        "values",
        name, *mcp_answer_value_limit(method_));
  }
  if (stream_.others_too_large()) {
    return failf(
        "MCP SSE read failed for `{}`: the messages besides the answer are larger than their "
        "limit of {} bytes",
        name, kMaxOtherMessageBytes);
  }
  if (end.timed_out) {
    return failf("MCP SSE stream timed out for `{}` after {}", name, duration_text(end.limit));
  }
  if (end.error) {
    return fail(Error(fmt::format("MCP SSE read failed for `{}`: {}", name, end.error->message()),
                      *end.error));
  }
  if (!stream_.final_message()) {
    if (stream_.other_id()) {
      return failf(
          "MCP SSE stream for `{}` ended without a final JSON-RPC response: its answer carries id "
          "{}, not the request's id {}",
          name, id_text(*stream_.other_id()), id_text(request_id_));
    }
    return failf("MCP SSE stream for `{}` ended without a final JSON-RPC response", name);
  }
  return mcp_check_response(name, method_, std::move(*stream_.take_final_message()));
}

Result<nlohmann::json> McpAnswerReader::finish_json(const McpBodyEnd& end) {
  const Texts& texts = texts_of(exchange_);
  const std::string& name = client_name_;
  // Checked before `end.error` for the same reason: refusing a chunk ends the transfer with an
  // error too.
  if (over_limit_) {
    return fail(fmt::format(fmt::runtime(texts.too_large), name, limit_, method_));
  }
  std::string not_json = fmt::format(fmt::runtime(texts.not_json), name);
  if (end.timed_out) {
    return fail(fmt::format(fmt::runtime(texts.timed_out), name, duration_text(end.limit)));
  }
  if (end.error) return fail(Error(std::move(not_json), *end.error));
  // A tree of many small values would cost many times the text's bytes.
  if (std::optional<std::size_t> most = mcp_answer_value_limit(method_);
      most && mcp_json_value_count(body_, *most) > *most) {
    return fail(fmt::format(fmt::runtime(texts.too_many), name, *most, method_));
  }
  // Swapping with a temporary gives back the buffer itself, where `clear()` could keep its
  // capacity beside the tree.
  json::ReadResult<nlohmann::json> parsed = json::parse(body_);
  // The text is not needed once parsed; the tree is what stays.
  std::string().swap(body_);
  if (!parsed) return fail(Error(std::move(not_json), parsed.error().to_error()));
  nlohmann::json& answer = *parsed;
  // An answer of JSON-RPC 2.0 must be the one to this request; the check
  // below names any other shortcoming first.
  if (mcp_answer_parts(answer).jsonrpc_2 && !mcp_answers_request(answer, request_id_)) {
    // "none" means the member is absent; an `id` that is present but null is printed as its JSON.
    auto id = answer.find("id");
    return fail(fmt::format(fmt::runtime(texts.other_id), name,
                            id == answer.end() ? "none" : id_text(*id), id_text(request_id_)));
  }
  return mcp_check_response(name, method_, std::move(answer));
}

}  // namespace korvend::mcp
