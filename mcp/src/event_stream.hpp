// An MCP answer sent as a server-sent-event stream. Each "data:" line stands
// alone and is parsed as one JSON-RPC message: a message with the request's
// `id` (or, for an error, a null id: the server could not read the request's)
// and a `result` or `error` is a final message and replaces the one kept so
// far; one with another id answers no request of this client and is dropped;
// any other message with a `method` goes to the notification sink, except a
// progress notification that does not carry the request's progress token;
// lines that are not JSON, other fields, comments and everything else are
// ignored. Only the end of the stream ends the answer, so the last final
// message wins. Every line but a final message for the request counts
// against one bound of bytes; past it the reading stops.
//
// Used by one thread at a time (the transfer's thread while the body
// arrives, then its owner).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/src/net/http_client.hpp"
#include "base/src/net/stream_lines.hpp"
#include "mcp/src/limits.hpp"

namespace korvend::mcp {

// Receives a copy of each server message with a `method` that arrives on the
// stream of a request; it must return at once.
using NotificationSink = std::function<void(const nlohmann::json& message)>;

class McpEventStream {
 public:
  // `progress_token`: the token the request sent, if any. `request_id`:
  // the id the request sent; none takes a final message of any id.
  // `max_line_bytes`: the bound of one line (one message).
  // `max_other_bytes`: the bound of all the lines but a final message.
  // `max_values`: the bound of the JSON values of one line, if any.
  explicit McpEventStream(NotificationSink sink,
                          std::optional<nlohmann::json> progress_token = std::nullopt,
                          std::optional<nlohmann::json> request_id = std::nullopt,
                          size_t max_line_bytes = net::kMaxBufferedBodyBytes,
                          size_t max_other_bytes = kMaxOtherMessageBytes,
                          std::optional<size_t> max_values = std::nullopt);

  // Takes the next body chunk. False once a line has grown past its bound
  // without ending or holds more values than its bound, or the lines
  // besides the answer have grown past theirs (the reading must stop).
  bool feed(std::string_view chunk);

  bool line_too_long() const { return line_too_long_; }
  bool others_too_large() const { return others_too_large_; }
  bool too_many_values() const { return too_many_values_; }
  // The last final message seen, if any. Text after the last line end is
  // never looked at.
  const std::optional<nlohmann::json>& final_message() const { return final_; }
  // The same, moved out of the stream.
  std::optional<nlohmann::json> take_final_message() { return std::move(final_); }
  // The id of the last final message dropped for carrying another id than
  // the request's, if any.
  const std::optional<nlohmann::json>& other_id() const { return other_id_; }

 private:
  void handle_line(std::string_view line);
  void count_other(std::string_view line);

  NotificationSink sink_;
  std::optional<nlohmann::json> progress_token_;
  std::optional<nlohmann::json> request_id_;
  net::StreamLines lines_;
  std::optional<nlohmann::json> final_;
  std::optional<nlohmann::json> other_id_;
  bool line_too_long_ = false;
  size_t max_other_bytes_;
  size_t other_bytes_ = 0;
  bool others_too_large_ = false;
  std::optional<size_t> max_values_;
  bool too_many_values_ = false;
};

}  // namespace korvend::mcp
