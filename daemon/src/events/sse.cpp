#include "daemon/src/events/sse.hpp"

#include <limits>

#include "base/src/json_writer.hpp"

namespace korvend::daemon {

std::optional<std::int64_t> event_seq(const nlohmann::json& event) {
  if (!event.is_object()) return std::nullopt;
  auto it = event.find("seq");
  if (it == event.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::string sse_frame_from_event(const nlohmann::json& event) {
  // Compact JSON escapes line breaks inside strings, so the data stays on
  // one line.
  std::string frame = "data: " + json::compact(event) + "\n";
  if (std::optional<std::int64_t> seq = event_seq(event)) {
    frame += "id: " + std::to_string(*seq) + "\n";
  }
  frame += "\n";
  return frame;
}

std::string sse_data_frame(const nlohmann::json& value) {
  return "data: " + json::compact(value) + "\n\n";
}

std::string keepalive_frame() { return ": keepalive\n\n"; }

http::Response sse_response(std::shared_ptr<http::BodyStream> body) {
  http::Response response;
  response.status = 200;
  response.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
  response.stream = std::move(body);
  return response;
}

}  // namespace korvend::daemon
