/*
 * Builds the text of server-sent-event frames and the response that carries them. An event's frame
 * is its compact JSON plus, when event_seq() finds a usable number, an id line; a plain data frame
 * never has one.
 */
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
    // Checked before the cast: 9223372036854775808 would otherwise turn into a negative id.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }
  // Signed values, negative ones included, arrive here; a float such as 7.0 is no integer and
  // gives nothing.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::string sse_frame_from_event(const nlohmann::json& event) {
  // Compact JSON escapes line breaks inside strings, so the data stays on
  // one line.
  return sse_frame_from_text(json::compact(event), event_seq(event));
}

std::string sse_frame_from_text(std::string_view compact, std::optional<std::int64_t> seq) {
  std::string frame;
  // Room for the 13 fixed characters and a number of up to 19.
  frame.reserve(compact.size() + 32);
  frame += "data: ";
  frame += compact;
  frame += '\n';
  if (seq) {
    frame += "id: ";
    frame += std::to_string(*seq);
    frame += '\n';
  }
  frame += '\n';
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
