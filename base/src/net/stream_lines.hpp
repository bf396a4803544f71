// Streamed answer bodies cut into text lines: body bytes become UTF-8 text
// (invalid sequences as U+FFFD, a character split between chunks decoded
// once, whole) and the text is cut at "\n" (trailing "\r"s dropped).
//
// The free functions are the steps; StreamLines runs them over a body that
// arrives chunk by chunk, with a bound on the text of one line. A
// StreamLines is used by one thread at a time; it owns its buffers.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvend::net {

// Appends `chunk` to `pending` and moves every decodable byte to
// `line_buffer`: valid text as it is, each invalid sequence as one U+FFFD.
// Only an incomplete sequence at the very end stays in `pending`.
void append_utf8_chunk(std::string& pending, std::string& line_buffer, std::string_view chunk);

// At the end of the body: whatever is left in `pending` (an incomplete
// sequence) goes to `line_buffer` as U+FFFD; `pending` is emptied.
void finish_pending_bytes(std::string& pending, std::string& line_buffer);

// Removes the text up to and including the first "\n" from the buffer and
// returns it without the "\n" and without trailing "\r"s; none when the
// buffer holds no "\n".
std::optional<std::string> take_stream_line(std::string& line_buffer);

class StreamLines {
 public:
  enum class Fed { kGoing, kStopped, kLineTooLong };
  // Gets each complete line; returning false stops the feed.
  using LineHandler = std::function<bool(std::string_view line)>;

  explicit StreamLines(size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

  // Decodes the chunk and hands over every line it completes. kStopped when
  // the handler refused a line; kLineTooLong when the text after the last
  // line end has grown past the bound (a peer that never ends its line).
  Fed feed(std::string_view chunk, const LineHandler& on_line);

  // At the end of the body: the text after the last "\n" (an incomplete
  // sequence at the end as U+FFFD). The buffers are emptied.
  std::string finish();

 private:
  size_t max_line_bytes_;
  std::string pending_;
  std::string line_buffer_;
};

}  // namespace korvend::net
