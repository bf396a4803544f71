/*
 * Cuts body chunks into lines and sorts each line's message into the kept answer, an answer for
 * another id, or a notification passed to the sink from within `feed`. Three flags record a broken
 * bound; none is cleared once reading has stopped, so every later `feed` returns false at once.
 */
#include "mcp/src/event_stream.hpp"

#include "base/src/json_reader.hpp"
#include "base/src/text.hpp"
#include "mcp/src/messages.hpp"

namespace korvend::mcp {

McpEventStream::McpEventStream(NotificationSink sink, std::optional<nlohmann::json> progress_token,
                               std::optional<nlohmann::json> request_id, size_t max_line_bytes,
                               size_t max_other_bytes, std::optional<size_t> max_values)
    : sink_(std::move(sink)),
      progress_token_(std::move(progress_token)),
      request_id_(std::move(request_id)),
      lines_(max_line_bytes),
      max_other_bytes_(max_other_bytes),
      max_values_(max_values) {}

bool McpEventStream::feed(std::string_view chunk) {
  auto going = [this] { return !line_too_long_ && !others_too_large_ && !too_many_values_; };
  if (!going()) return false;
  // Returning `going()` stops the splitting within a chunk, so lines after the one that broke a
  // bound are not handled.
  auto fed = lines_.feed(chunk, [&](std::string_view line) {
    handle_line(line);
    return going();
  });
  line_too_long_ = fed == net::StreamLines::Fed::kLineTooLong;
  return going();
}

void McpEventStream::count_other(std::string_view line) {
  // The line and its line end.
  other_bytes_ += line.size() + 1;
  // Reaching the bound exactly is allowed: with a bound of 270, ten lines of 27 bytes pass and the
  // eleventh, making 297, stops the reading.
  if (other_bytes_ > max_other_bytes_) others_too_large_ = true;
}

void McpEventStream::handle_line(std::string_view line) {
  std::string_view trimmed = text::trim(line);
  constexpr std::string_view kData = "data:";
  std::optional<nlohmann::json> message;
  if (trimmed.starts_with(kData)) {
    std::string_view data = text::trim(trimmed.substr(kData.size()));
    // Counting comes before parsing so that an oversized line never becomes a JSON tree. With a
    // bound of 7, an object holding "jsonrpc", "id" and "result":{"a":[1,2]} has exactly 7 values
    // and passes; a third array element makes 8.
    if (max_values_ && mcp_json_value_count(data, *max_values_) > *max_values_) {
      too_many_values_ = true;
      return;
    }
    json::ReadResult<nlohmann::json> parsed = json::parse(data);
    if (!data.empty() && parsed && parsed->is_object()) message = std::move(*parsed);
  }
  if (!message) {
    count_other(line);
    return;
  }
  if (message->contains("id") && (message->contains("result") || message->contains("error"))) {
    if (!request_id_ || mcp_answers_request(*message, *request_id_)) {
      final_ = std::move(*message);
      return;
    }
    other_id_ = std::move((*message)["id"]);
    count_other(line);
    return;
  }
  count_other(line);
  // The line is counted before delivery, so a notification that crosses the bound does not reach
  // the sink.
  if (others_too_large_) return;
  if (message->contains("method") && sink_ &&
      mcp_notification_belongs_to(*message, progress_token_ ? &*progress_token_ : nullptr)) {
    sink_(*message);
  }
}

}  // namespace korvend::mcp
