// Reading a streamed model answer as server-sent events: body bytes become
// UTF-8 text (each invalid sequence one U+FFFD; a character split between
// chunks is decoded once, whole), the text is cut into lines at "\n"
// (trailing "\r"s dropped), and every "data:" line is parsed on its own as
// one JSON event. "[DONE]" and empty data lines carry no event; only the end
// of the body ends a stream.
//
// An SseEventReader is used by one thread at a time (the transfer's thread
// while the body arrives, then its owner); it owns its buffers.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace korvend::planner {

inline constexpr char kInvalidStreamJson[] = "invalid LLM stream JSON data";

// The event of one line: the JSON of a "data:" line (both trimmed), none for
// any other line, an empty data line and "[DONE]"; "invalid LLM stream JSON
// data" (caused by the reader's error) for data that is not JSON.
Result<std::optional<nlohmann::json>> parse_sse_data_line(std::string_view line);

class SseEventReader {
 public:
  // Receives each event in arrival order; an error stops the read.
  using EventHandler = std::function<Status(const nlohmann::json& event)>;

  // `read_error` names a body that broke off; its cause is the transport's
  // error.
  SseEventReader(std::string read_error, EventHandler handler);

  // Takes the next body chunk and hands over the events of every line it
  // completes. False once reading must stop (a malformed data line or a
  // handler error). Fits SendOptions::on_chunk.
  bool feed(std::string_view chunk);

  // At the end of the body (`body_error`: why it did not arrive whole).
  // Returns the error that stopped reading, else the read error for a broken
  // body, else handles the last line, which needs no newline.
  Status finish(const std::optional<Error>& body_error);

 private:
  bool handle_line(std::string_view line);

  std::string read_error_;
  EventHandler handler_;
  std::string pending_;  // an incomplete UTF-8 sequence at the end of a chunk
  std::string lines_;    // decoded text not yet cut into lines
  std::optional<Error> error_;
};

}  // namespace korvend::planner
