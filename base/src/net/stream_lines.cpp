#include "base/src/net/stream_lines.hpp"

#include "base/src/text.hpp"

namespace korvend::net {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// True when the ill-formed step at `p` is only cut short by the end of the
// bytes: a lead byte whose continuation bytes so far are all valid.
bool is_incomplete_tail(const unsigned char* p, size_t left, const text::Decoded& step) {
  return p[0] >= 0xC2 && p[0] <= 0xF4 && step.length == left;
}

// Appends the decodable part of `bytes` to `out` and returns how many bytes
// it took; the rest is an incomplete sequence at the end.
size_t decode_prefix(std::string_view bytes, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t run_start = 0;
  size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    text::Decoded step = text::decode_utf8(p + i, n - i);
    if (step.valid) {
      i += step.length;
      continue;
    }
    if (is_incomplete_tail(p + i, n - i, step)) break;
    out.append(bytes.substr(run_start, i - run_start));
    out.append(kReplacement);
    i += step.length;
    run_start = i;
  }
  out.append(bytes.substr(run_start, i - run_start));
  return i;
}

std::string_view without_trailing_cr(std::string_view line) {
  while (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

void append_utf8_chunk(std::string& pending, std::string& line_buffer, std::string_view chunk) {
  if (pending.empty()) {
    size_t used = decode_prefix(chunk, line_buffer);
    pending.assign(chunk.substr(used));
    return;
  }
  pending.append(chunk);
  size_t used = decode_prefix(pending, line_buffer);
  pending.erase(0, used);
}

void finish_pending_bytes(std::string& pending, std::string& line_buffer) {
  line_buffer += text::utf8_lossy(pending);
  pending.clear();
}

std::optional<std::string> take_stream_line(std::string& line_buffer) {
  size_t newline = line_buffer.find('\n');
  if (newline == std::string::npos) return std::nullopt;
  std::string line(without_trailing_cr(std::string_view(line_buffer).substr(0, newline)));
  line_buffer.erase(0, newline + 1);
  return line;
}

StreamLines::Fed StreamLines::feed(std::string_view chunk, const LineHandler& on_line) {
  // The text already buffered holds no newline: only the new text is searched.
  size_t searched = line_buffer_.size();
  append_utf8_chunk(pending_, line_buffer_, chunk);
  size_t start = 0;
  for (size_t newline; (newline = line_buffer_.find('\n', searched)) != std::string::npos;) {
    std::string_view line(line_buffer_.data() + start, newline - start);
    start = newline + 1;
    searched = start;
    if (!on_line(without_trailing_cr(line))) return Fed::kStopped;
  }
  line_buffer_.erase(0, start);
  if (line_buffer_.size() > max_line_bytes_) return Fed::kLineTooLong;
  return Fed::kGoing;
}

std::string StreamLines::finish() {
  finish_pending_bytes(pending_, line_buffer_);
  std::string last = std::move(line_buffer_);
  line_buffer_.clear();
  return last;
}

}  // namespace korvend::net
