#include "mcp/src/event_stream.hpp"

#include "base/src/json_reader.hpp"
#include "base/src/text.hpp"
#include "mcp/src/messages.hpp"

namespace korvend::mcp {

McpEventStream::McpEventStream(NotificationSink sink, std::optional<nlohmann::json> progress_token,
                               std::optional<nlohmann::json> request_id, size_t max_line_bytes)
    : sink_(std::move(sink)),
      progress_token_(std::move(progress_token)),
      request_id_(std::move(request_id)),
      lines_(max_line_bytes) {}

bool McpEventStream::feed(std::string_view chunk) {
  if (line_too_long_) return false;
  auto fed = lines_.feed(chunk, [this](std::string_view line) {
    handle_line(line);
    return true;
  });
  line_too_long_ = fed == net::StreamLines::Fed::kLineTooLong;
  return !line_too_long_;
}

void McpEventStream::handle_line(std::string_view line) {
  std::string_view trimmed = text::trim(line);
  constexpr std::string_view kData = "data:";
  if (!trimmed.starts_with(kData)) return;
  std::string_view data = text::trim(trimmed.substr(kData.size()));
  if (data.empty()) return;
  json::ReadResult<nlohmann::json> message = json::parse(data);
  if (!message || !message->is_object()) return;
  if (message->contains("id") && (message->contains("result") || message->contains("error"))) {
    if (!request_id_ || mcp_answers_request(*message, *request_id_)) {
      final_ = std::move(*message);
    } else {
      other_id_ = std::move((*message)["id"]);
    }
  } else if (message->contains("method") && sink_ &&
             mcp_notification_belongs_to(*message, progress_token_ ? &*progress_token_ : nullptr)) {
    sink_(*message);
  }
}

}  // namespace korvend::mcp
