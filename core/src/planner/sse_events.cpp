/*
 * Carries body bytes through two buffers: feed collects raw bytes in pending_, moves the part that
 * can be decoded into lines_, and gives each completed line to handle_line, which parses it and
 * calls the handler. finish flushes what both buffers still hold. The first parse or handler error
 * is kept in error_; after it, feed refuses further chunks and finish returns that error.
 */
#include "core/src/planner/sse_events.hpp"

#include "base/json_reader.hpp"
#include "base/text.hpp"

namespace korvend::planner {

namespace {

// How many bytes at the end of `bytes` start a UTF-8 sequence that the next
// chunk may complete. A sequence never spans a lead byte, so decoding up to
// such a tail gives what decoding the whole body at once would.
size_t incomplete_tail(std::string_view bytes) {
  for (size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    // A tail ending in C3 has length 2 and back 1, so one byte is held; once A9 follows, back is
    // 2, the character is complete and nothing is held. Three steps back are enough, since a lead
    // byte four back already has its whole sequence.
    size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

std::string_view without_trailing_cr(std::string_view line) {
  while (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

Result<std::optional<nlohmann::json>> parse_sse_data_line(std::string_view line) {
  line = text::trim(line);
  if (!line.starts_with("data:")) return std::nullopt;
  std::string_view data = text::trim(line.substr(5));
  if (data.empty() || data == "[DONE]") return std::nullopt;
  json::ReadResult<nlohmann::json> event = json::parse(data);
  if (!event) return fail(Error(kInvalidStreamJson, event.error().to_error()));
  return std::optional<nlohmann::json>(std::move(*event));
}

SseEventReader::SseEventReader(std::string read_error, EventHandler handler)
    : read_error_(std::move(read_error)), handler_(std::move(handler)) {}

bool SseEventReader::handle_line(std::string_view line) {
  Result<std::optional<nlohmann::json>> event = parse_sse_data_line(line);
  if (!event) {
    error_ = std::move(event.error());
    return false;
  }
  if (!*event) return true;
  if (Status handled = handler_(**event); !handled) {
    error_ = std::move(handled.error());
    return false;
  }
  return true;
}

bool SseEventReader::feed(std::string_view chunk) {
  if (error_) return false;
  pending_.append(chunk);
  size_t hold = incomplete_tail(pending_);
  lines_ += text::utf8_lossy(std::string_view(pending_).substr(0, pending_.size() - hold));
  pending_.erase(0, pending_.size() - hold);

  size_t start = 0;
  for (size_t newline; (newline = lines_.find('\n', start)) != std::string::npos;
       start = newline + 1) {
    std::string_view line(lines_.data() + start, newline - start);
    if (!handle_line(without_trailing_cr(line))) return false;
  }
  // Cut once after the loop, because the views given to handle_line point into lines_ and start
  // counts from its beginning.
  lines_.erase(0, start);
  return true;
}

Status SseEventReader::finish(const std::optional<Error>& body_error) {
  if (error_) return fail(*error_);
  // Returning here leaves a partial last line unparsed, so a broken body is not misreported as bad
  // JSON.
  if (body_error) return fail(Error(read_error_, *body_error));
  lines_ += text::utf8_lossy(pending_);
  pending_.clear();
  std::string_view rest = without_trailing_cr(lines_);
  // handle_line sets error_ whenever it returns false, so the dereference is valid.
  if (!text::trim(rest).empty() && !handle_line(rest)) return fail(*error_);
  lines_.clear();
  return {};
}

}  // namespace korvend::planner
