// A streaming HTTP client for server-sent events in tests: reads a stream
// until the server ends it, a stop condition over the frames received so far
// holds, or a deadline passes, and returns what arrived. Blocking; one call
// per thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvend::testing {

struct SseFrame {
  std::optional<std::string> data;     // the `data:` line's text
  std::optional<std::string> id;       // the `id:` line's text
  std::optional<std::string> comment;  // a `:` comment line's text
  std::vector<std::string> other;      // any other line
};

struct SseCapture {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string raw;                             // the body bytes as received
  std::vector<SseFrame> frames;                // complete frames, in order
  bool ended = false;                          // the server ended the body
  bool stopped = false;                        // the stop condition held
  bool timed_out = false;                      // the deadline passed first
};

using SseStop = std::function<bool(const std::vector<SseFrame>&)>;

// GET `url` with `headers` ("Name: value"). `stop` (when set) is asked once
// the response headers are complete (with no frames) and after each complete
// frame; the connection is closed when it holds.
SseCapture sse_read(const std::string& url, const std::vector<std::string>& headers,
                    SseStop stop = nullptr,
                    std::chrono::milliseconds deadline = std::chrono::seconds(10));

// The same for a POST of `body` (sent as is; give its content type in
// `headers`), for routes that answer a request with a stream.
SseCapture sse_post(const std::string& url, const std::vector<std::string>& headers,
                    const std::string& body, SseStop stop = nullptr,
                    std::chrono::milliseconds deadline = std::chrono::seconds(10));

// sse_read that also ends, within about a second, once `cancel` is set: for
// a stream followed on a thread of its own.
SseCapture sse_follow(const std::string& url, const std::vector<std::string>& headers, SseStop stop,
                      const std::atomic<bool>& cancel, std::chrono::milliseconds deadline);

// Stops once `count` frames have arrived.
SseStop after_frames(std::size_t count);

}  // namespace korvend::testing
