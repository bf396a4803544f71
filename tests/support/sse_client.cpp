/*
 * Runs one blocking HTTP transfer through libcurl and cuts the body into event frames while the
 * bytes arrive. The public readers end in `read_stream`, which lends one `Reader` on its stack to
 * both the header and the body callback; these fill the capture and ask the stop condition. To
 * stop, a callback returns 0 instead of the byte count, which makes curl abort the transfer. Once
 * the transfer is over, an answer that carries the API-version header goes through the contract
 * checks, and the finished capture is returned.
 */
#include "tests/support/sse_client.hpp"

#include <curl/curl.h>

#include <cctype>

#include "tests/support/api_contract.hpp"

namespace korvend::testing {
namespace {

// State shared by the two callbacks of one transfer. `capture` is borrowed, so it has to outlive
// the transfer.
struct Reader {
  SseCapture* capture;
  SseStop stop;
  std::string pending;  // bytes of the frame being received
};

// Takes a frame without its closing blank line: "id: 7\ndata: {}" gives id "7" and data "{}". The
// prefixes include the space, so "data:x" lands in `other`, where a test can see it.
SseFrame parse_frame(const std::string& block) {
  SseFrame frame;
  std::size_t start = 0;
  // `<=` lets `start` equal the size after a trailing newline: `substr` then gives an empty line,
  // which is skipped, and the loop ends.
  while (start <= block.size()) {
    std::size_t end = block.find('\n', start);
    std::string line =
        block.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.starts_with("data: ")) {
      frame.data = line.substr(6);
    } else if (line.starts_with("id: ")) {
      frame.id = line.substr(4);
    } else if (line.starts_with(":")) {
      // Both ": ping" and ":ping" give "ping".
      frame.comment = line.substr(line.starts_with(": ") ? 2 : 1);
    } else if (!line.empty()) {
      frame.other.push_back(line);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return frame;
}

size_t on_stream_body(char* data, size_t size, size_t n, void* user) {
  auto* reader = static_cast<Reader*>(user);
  reader->capture->raw.append(data, size * n);
  reader->pending.append(data, size * n);
  // One delivery may hold several frames or just a piece of one. Complete frames are taken out
  // here; the rest waits in `pending` for the next delivery.
  for (;;) {
    std::size_t end = reader->pending.find("\n\n");
    if (end == std::string::npos) break;
    reader->capture->frames.push_back(parse_frame(reader->pending.substr(0, end)));
    reader->pending.erase(0, end + 2);
    // Asked after each frame, so later frames of the same delivery are not parsed once the
    // condition holds, though their bytes are already in `raw`.
    if (reader->stop && reader->stop(reader->capture->frames)) {
      reader->capture->stopped = true;
      return 0;  // closes the connection
    }
  }
  return size * n;
}

size_t on_stream_header(char* data, size_t size, size_t n, void* user) {
  auto* reader = static_cast<Reader*>(user);
  std::string line(data, size * n);
  // "HTTP/1.1 200 OK" has its first space at 8, so the three characters from 9 are "200". A later
  // status line, as after an interim 100 answer, replaces the earlier one.
  if (line.starts_with("HTTP/")) {
    std::size_t space = line.find(' ');
    if (space != std::string::npos) reader->capture->headers[":status"] = line.substr(space + 1, 3);
  }
  if (line == "\r\n" && reader->stop && reader->stop(reader->capture->frames)) {
    // Headers complete and the caller wants no frame at all.
    reader->capture->stopped = true;
    return 0;
  }
  // Splits at the first colon, so a value with colons of its own stays whole. The blank closing
  // line has none and is passed over.
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // `tolower` is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    reader->capture->headers[name] = value;
  }
  return size * n;
}

// Asked by curl about once a second and after each transfer step; a
// non-zero answer aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return cancel->load() ? 1 : 0;
}

SseCapture read_stream(const std::string& url, const std::vector<std::string>& headers,
                       const std::optional<std::string>& post_body, SseStop stop,
                       std::chrono::milliseconds deadline,
                       const std::atomic<bool>* cancel = nullptr) {
  SseCapture capture;
  // curl keeps the address of `reader`, and `reader` that of `capture`, so both must stay in place
  // until the transfer returns.
  Reader reader{&capture, std::move(stop), {}};
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // "*" turns proxies off for every host, including any named in the environment.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_stream_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reader);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_stream_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reader);
  if (cancel) {
    // curl leaves progress calls off by default; without this `on_progress` would not run.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, cancel);
  }
  if (post_body) {
    // Makes the request a POST. curl does not copy the body, so it has to stay alive through the
    // transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->c_str());
    // With the size given, curl does not look for a terminating zero, so a body may contain zero
    // bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &capture.status);
  if (capture.status == 0) {
    // Stopped inside the header callback: the status line was seen already.
    auto it = capture.headers.find(":status");
    if (it != capture.headers.end()) capture.status = std::stol(it->second);
  }
  // A stop or a cancel makes curl report an abort, so `ended` and `timed_out` both stay false;
  // after a cancel `stopped` is false too.
  capture.ended = rc == CURLE_OK;
  capture.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  // The daemon's answers (they carry its API-version header) and their
  // frames are checked against the published API description.
  if (capture.headers.contains("x-korvend-api-version")) {
    const std::string method = post_body ? "POST" : "GET";
    check_api_answer(method, url, capture.status, capture.headers, capture.raw);
    if (capture.status == 200) {
      for (const SseFrame& frame : capture.frames) {
        // Frames with no `data:` line, such as keep-alive comments, have nothing to check.
        if (frame.data) check_api_stream_frame(method, url, *frame.data);
      }
    }
  }
  return capture;
}

}  // namespace

SseCapture sse_read(const std::string& url, const std::vector<std::string>& headers, SseStop stop,
                    std::chrono::milliseconds deadline) {
  return read_stream(url, headers, std::nullopt, std::move(stop), deadline);
}

SseCapture sse_post(const std::string& url, const std::vector<std::string>& headers,
                    const std::string& body, SseStop stop, std::chrono::milliseconds deadline) {
  return read_stream(url, headers, body, std::move(stop), deadline);
}

// `cancel` is read during the transfer through a pointer, so it must outlive the call.
SseCapture sse_follow(const std::string& url, const std::vector<std::string>& headers, SseStop stop,
                      const std::atomic<bool>& cancel, std::chrono::milliseconds deadline) {
  return read_stream(url, headers, std::nullopt, std::move(stop), deadline, &cancel);
}

// A count of 0 already holds when the headers are complete, so no frame is read.
SseStop after_frames(std::size_t count) {
  return [count](const std::vector<SseFrame>& frames) { return frames.size() >= count; };
}

}  // namespace korvend::testing
