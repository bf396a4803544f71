/*
 * Cuts a body that arrives in chunks into lines, parses the data lines and passes each event to
 * the handler. An error met on the way is kept in error_: feed then refuses further chunks, and
 * finish returns it. Until the first event the raw body is kept as well, so that finish_answer can
 * read it as an unstreamed answer or quote it in an error.
 */
#include "core/src/llm/sse_stream.hpp"

#include <fmt/format.h>

#include "base/src/json_reader.hpp"
#include "base/src/text.hpp"
#include "core/src/llm/unstreamed_answer.hpp"

namespace korvend::llm {

Result<std::optional<nlohmann::json>> parse_sse_data_line(std::string_view line) {
  std::string_view trimmed = text::trim(line);
  constexpr std::string_view kData = "data:";
  if (!trimmed.starts_with(kData)) return std::nullopt;
  std::string_view data = text::trim(trimmed.substr(kData.size()));
  if (data.empty() || data == "[DONE]") return std::nullopt;
  json::ReadResult<nlohmann::json> event = json::parse(data);
  if (!event) return fail(Error(kInvalidStreamJson, event.error().to_error()));
  return std::optional<nlohmann::json>(std::move(*event));
}

SseStream::SseStream(std::string read_error, EventHandler handler)
    : read_error_(std::move(read_error)), handler_(std::move(handler)) {}

bool SseStream::handle_line(std::string_view line) {
  Result<std::optional<nlohmann::json>> event = parse_sse_data_line(line);
  if (!event) {
    error_ = std::move(event.error());
    return false;
  }
  if (!*event) return true;
  // The first event proves the body is a stream, so the kept start is no longer needed. The swap
  // releases its memory, which clear() would not promise.
  if (!saw_event_) {
    saw_event_ = true;
    std::string().swap(unframed_);
  }
  return hand_over(**event);
}

bool SseStream::hand_over(const nlohmann::json& event) {
  // Checked before the handler, which therefore never sees an event that reports an error.
  if (std::optional<std::string> reported = provider_error_message(event)) {
    error_ = stream_error_event(*reported);
    return false;
  }
  Status handled;
  // This may run inside the transfer's C callback, which no exception may
  // cross.
  try {
    handled = handler_(event);
  } catch (const std::exception& e) {
    handled = fail(Error("LLM stream event handler failed", Error(e.what())));
  }
  if (!handled) {
    error_ = std::move(handled.error());
    return false;
  }
  return true;
}

bool SseStream::feed(std::string_view chunk) {
  if (error_) return false;
  net::StreamLines::Fed fed =
      lines_.feed(chunk, [this](std::string_view line) { return handle_line(line); });
  // Kept once its lines are handled, so the chunk that brings a stream's
  // first event is never copied.
  if (!saw_event_ && !cut_) {
    // Cannot wrap, since unframed_ never grows past the limit. With 4194300 bytes kept, room is 4:
    // a chunk of 10 bytes adds its first 4 and sets cut_, after which nothing more is kept.
    size_t room = kMaxWholeAnswerBytes - unframed_.size();
    cut_ = chunk.size() > room;
    unframed_.append(chunk.substr(0, room));
  }
  switch (fed) {
    case net::StreamLines::Fed::kGoing:
      return true;
    case net::StreamLines::Fed::kStopped:
      return false;
    case net::StreamLines::Fed::kLineTooLong:
      error_ =
          Error(read_error_,
                Error(fmt::format("a stream line is longer than {} bytes", kMaxStreamLineBytes)));
      return false;
  }
  return false;
}

Status SseStream::finish(const std::optional<Error>& body_error) {
  if (error_) return fail(*error_);
  // Comes before the last line is taken, because a broken body may end inside an event, and
  // parsing that would hide the transport's error behind a JSON one.
  if (body_error) return fail(Error(read_error_, *body_error));
  std::string last = lines_.finish();
  std::string_view line = last;
  while (line.ends_with('\r')) line.remove_suffix(1);
  if (!text::trim(line).empty() && !handle_line(line)) return fail(*error_);
  return {};
}

Status SseStream::finish_answer(const net::HttpResponse& response, const WholeAnswer& whole) {
  if (Status finished = finish(response.body_error); !finished) return finished;
  if (saw_event_) return {};
  // Parsed once: read as the answer, else for what the error says.
  json::ReadResult<nlohmann::json> answer = json::parse(text::trim(unframed_));
  std::optional<std::string> reported = answer ? provider_error_message(*answer) : std::nullopt;
  // cut_ rules out a body kept only in part, even if that part parses alone, as a short answer
  // followed by megabytes of spaces would.
  if (answer && !reported && whole && !cut_) {
    if (std::optional<std::vector<nlohmann::json>> events = whole(*answer)) {
      for (const nlohmann::json& event : *events) {
        // Uses hand_over, so these events get the same error check and exception guard as streamed
        // ones.
        if (!hand_over(event)) return fail(*error_);
      }
      return {};
    }
  }
  return fail(eventless_answer_error(response.headers, unframed_, reported));
}

}  // namespace korvend::llm
