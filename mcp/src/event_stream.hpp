// An MCP answer sent as a server-sent-event stream. Each "data:" line stands
// alone and is parsed as one JSON-RPC message: a message with an `id` and a
// `result` or `error` is a final message and replaces the one kept so far;
// any other message with a `method` goes to the notification sink, except a
// progress notification that does not carry the request's progress token;
// lines that are not JSON, other fields, comments and everything else are
// ignored. Only the end of the stream ends the answer, so the last final
// message wins.
//
// Used by one thread at a time (the transfer's thread while the body
// arrives, then its owner).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/src/net/stream_lines.hpp"

namespace korvend::mcp {

// Receives a copy of each server message with a `method` that arrives on the
// stream of a request; it must return at once.
using NotificationSink = std::function<void(const nlohmann::json& message)>;

class McpEventStream {
 public:
  // `progress_token`: the token the request sent, if any.
  explicit McpEventStream(NotificationSink sink,
                          std::optional<nlohmann::json> progress_token = std::nullopt);

  // Takes the next body chunk. False once a line has grown past the HTTP
  // client's buffer cap without ending (the reading must stop).
  bool feed(std::string_view chunk);

  bool line_too_long() const { return line_too_long_; }
  // The last final message seen, if any. Text after the last line end is
  // never looked at.
  const std::optional<nlohmann::json>& final_message() const { return final_; }

 private:
  void handle_line(std::string_view line);

  NotificationSink sink_;
  std::optional<nlohmann::json> progress_token_;
  net::StreamLines lines_;
  std::optional<nlohmann::json> final_;
  bool line_too_long_ = false;
};

}  // namespace korvend::mcp
