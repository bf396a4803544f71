// Reading a streamed model answer: the body is cut into UTF-8 lines
// (net::StreamLines) and every "data:" line is parsed on its own as one JSON
// event. "[DONE]" and empty data lines carry no event; only the end of the
// body ends a stream.
//
// parse_sse_data_line is the step for one line; SseStream runs it over a
// body that arrives chunk by chunk, handing each event over as soon as its
// line is complete. An event in which the provider reports an error
// (provider_error_message) stops the read with that error. A body that
// held no event at all is, at its end, read as a whole answer when it is
// one (finish_answer) and is otherwise a failed call that says what came
// back. An SseStream is used by one thread at a time (the transfer's
// thread while the body arrives, then its owner); it owns its buffers.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/net/http_client.hpp"
#include "base/src/net/stream_lines.hpp"

namespace korvend::llm {

// Streamed completions name a failed body read so.
inline constexpr char kTextStreamReadError[] = "failed to read LLM text stream chunk";
inline constexpr char kInvalidStreamJson[] = "invalid LLM stream JSON data";

// A line longer than this (no newline within it) fails the read instead of
// growing the buffer without bound.
inline constexpr size_t kMaxStreamLineBytes = 64 * 1024 * 1024;

// The part of a body before its first event that is kept for finish_answer:
// a whole answer longer than this is not read as one.
inline constexpr size_t kMaxWholeAnswerBytes = 4 * 1024 * 1024;

// One line of the stream: the JSON event of a "data:" line (both trimmed of
// white space), or none for any other line, an empty data line and
// "[DONE]". A data line that is not JSON is "invalid LLM stream JSON data"
// with the reader's error as cause.
Result<std::optional<nlohmann::json>> parse_sse_data_line(std::string_view line);

class SseStream {
 public:
  // Receives each event in arrival order; an error stops the read and is
  // what finish() returns.
  using EventHandler = std::function<Status(const nlohmann::json& event)>;
  // The events a whole (not streamed) answer of the wire format stands for,
  // or none when the value is no such answer (unstreamed_answer.hpp).
  using WholeAnswer =
      std::function<std::optional<std::vector<nlohmann::json>>(const nlohmann::json& answer)>;

  // `read_error` is the message of a body that broke off (its cause is the
  // transport's error), for instance kTextStreamReadError.
  SseStream(std::string read_error, EventHandler handler);

  // Takes the next body chunk and hands over the events of every line it
  // completes. False once reading must stop: a malformed data line, a
  // handler error or an overlong line. Fits SendOptions::on_chunk.
  bool feed(std::string_view chunk);

  // At the end of the body. `body_error` is the transport's error when the
  // body did not arrive whole. Returns the error that stopped reading, else
  // the read error for a broken body, else handles the last line (which
  // needs no newline) and returns its outcome.
  Status finish(const std::optional<Error>& body_error);

  // finish() for the answer of a streamed request (whose body this stream
  // was fed). When the body held no event: its events as `whole` reads it
  // (the body parsed as one JSON value that reports no error), handed over
  // as if they had streamed; when there are none, the error of
  // eventless_answer_error for what came back.
  Status finish_answer(const net::HttpResponse& response, const WholeAnswer& whole);

 private:
  // Parses one line and hands its event over; false after an error.
  bool handle_line(std::string_view line);
  // Hands one event over, unless the provider reports an error in it; false
  // after an error.
  bool hand_over(const nlohmann::json& event);

  std::string read_error_;
  EventHandler handler_;
  net::StreamLines lines_{kMaxStreamLineBytes};
  std::optional<Error> error_;
  bool saw_event_ = false;
  // The body as it came, until its first event (at most
  // kMaxWholeAnswerBytes; `cut` when there was more).
  std::string unframed_;
  bool cut_ = false;
};

}  // namespace korvend::llm
