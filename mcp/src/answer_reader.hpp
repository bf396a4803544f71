// Reading the answer to one POST of the MCP client over HTTP: the head
// says how the body is read, the body arrives chunk by chunk, and its end
// gives the request's result or the error that says what came back. No
// transport types: http_transport.cpp feeds it from libcurl, the fuzz
// target from its input.
//
// What one answer may hold is bounded (limits.hpp): a 2xx JSON body by the
// method's byte bound, each line of a 2xx event stream by the same bound
// (one line is one message), and the body of any other status by
// kMaxErrorBodyBytes, of which the error quotes the start. The reader keeps
// nothing beyond that and the final message it chose, and drops the body
// text once it is parsed.
//
// Used by one thread at a time (the transfer's thread while the body
// arrives, then its owner).
#pragma once

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/error.hpp"
#include "base/src/net/http_headers.hpp"
#include "mcp/src/event_stream.hpp"

namespace korvend::mcp {

// The start of an error answer's body that is read and quoted.
inline constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;

// Which exchange an answer belongs to; it picks the error texts.
enum class McpExchange { kInitialize, kNotification, kRequest };

// How the body ended, as the transport saw it.
struct McpBodyEnd {
  // The transport's error when the body did not arrive whole (a reader
  // stop included); none when it did.
  std::optional<Error> error;
  // The body's time limit ran out; `limit` is that limit.
  bool timed_out = false;
  std::chrono::milliseconds limit{0};
};

// A header value that is plain visible text (what a server may put in a
// session id or a content type); anything else counts as absent.
std::optional<std::string> mcp_plain_header(const net::HttpHeaders& headers, std::string_view name);

class McpAnswerReader {
 public:
  // `request` is the JSON-RPC request that was sent: its `method`, its `id`
  // (which the answer must carry) and its progress token (which progress
  // notifications must carry to reach `sink`).
  McpAnswerReader(std::string client_name, McpExchange exchange, const nlohmann::json& request,
                  NotificationSink sink);

  // The answer's final head. True when its body is a 2xx event stream.
  bool head(int status, const net::HttpHeaders& headers);
  // Takes the next body chunk; false once reading must stop (the answer is
  // over its bound).
  bool feed(std::string_view chunk);

  int status() const { return status_; }
  bool success() const { return status_ >= 200 && status_ <= 299; }
  bool streamed() const { return streamed_; }

  // The request's result once the body has ended: the status check, the
  // event stream or the JSON body read, the answer's id compared with the
  // request's, and mcp_check_response.
  Result<nlohmann::json> finish(const McpBodyEnd& end);

  // "30 s", or "250 ms" for a limit of no whole seconds.
  static std::string duration_text(std::chrono::milliseconds limit);

 private:
  Result<nlohmann::json> finish_stream(const McpBodyEnd& end);
  Result<nlohmann::json> finish_json(const McpBodyEnd& end);
  Error status_error() const;

  std::string client_name_;
  McpExchange exchange_;
  std::string method_;
  nlohmann::json request_id_;
  std::size_t limit_;
  McpEventStream stream_;
  int status_ = 0;
  bool streamed_ = false;
  std::optional<std::string> charset_;
  std::string body_;
  bool over_limit_ = false;
};

}  // namespace korvend::mcp
