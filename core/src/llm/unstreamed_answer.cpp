/*
 * Turns whole JSON answers into the event objects a stream would have brought, and bodies that are
 * no usable answer into descriptive errors. The two converters return no value when the answer
 * lacks their format's basic shape, which is different from an empty event list. A caller can then
 * look for a provider message in the same JSON and attach it as a cause or as the detail of the
 * error. Body excerpts and the declared content type are worded by shared helpers, so the error
 * texts agree. No state is kept between calls.
 */
#include "core/src/llm/unstreamed_answer.hpp"

#include <fmt/format.h>

#include "base/src/ascii_case.hpp"
#include "base/src/json_access.hpp"
#include "base/src/json_reader.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/net/error_body.hpp"
#include "base/src/net/response_json.hpp"
#include "base/src/text.hpp"

namespace korvend::llm {

namespace {

using ::korvend::json::member;
using ::korvend::json::string_member;
using Json = nlohmann::json;

// How much of an unreadable body an error quotes.
constexpr size_t kBodyExcerptChars = 200;

// Returns no value for null, numbers, arrays and blank strings, so an answer carrying "error":
// null does not count as failed. An object always gives some text: its string "message", even an
// empty one, or else its compact JSON.
std::optional<std::string> message_of_error(const Json& error) {
  if (error.is_string()) {
    const std::string& text = error.get_ref<const std::string&>();
    if (text::trim(text).empty()) return std::nullopt;
    return text;
  }
  if (!error.is_object()) return std::nullopt;
  if (const std::string* message = string_member(error, "message")) return *message;
  return json::compact(error);
}

// The body's start as one line of text.
std::string body_excerpt(std::string_view body) {
  // Only the start is shown.
  std::string text = text::utf8_lossy(body.substr(0, 4 * kBodyExcerptChars));
  // A UTF-8 character takes at most four bytes, so the 800 bytes taken above cover 200 characters
  // before blanks are collapsed, and a huge body is not converted in full.
  std::string collapsed;
  bool blank = false;
  for (char c : text) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (space) {
      blank = true;
      continue;
    }
    // A run of blanks is written only once a later character follows it, so leading and trailing
    // blanks vanish: "  a \n b " becomes "a b".
    if (blank && !collapsed.empty()) collapsed += ' ';
    blank = false;
    collapsed += c;
  }
  if (collapsed.empty()) return "empty body";
  return net::truncate_error_body(collapsed, kBodyExcerptChars);
}

// A chat-completions message's tool call as a streamed chunk's entry.
Json tool_call_delta(const Json& call, size_t index) {
  // Fields that are missing or not strings are left out of the entry rather than written as null.
  Json entry = {{"index", index}};
  if (const std::string* id = string_member(call, "id")) entry["id"] = *id;
  if (const std::string* type = string_member(call, "type")) entry["type"] = *type;
  if (const Json* function = member(call, "function"); function && function->is_object()) {
    Json out = Json::object();
    if (const std::string* name = string_member(*function, "name")) out["name"] = *name;
    if (const Json* arguments = member(*function, "arguments");
        arguments != nullptr && !arguments->is_null()) {
      // Text arguments pass unchanged, since serializing them again would add quotes and escapes.
      // An object such as {"a": 1} becomes the text {"a":1}.
      out["arguments"] = arguments->is_string() ? *arguments : Json(json::compact(*arguments));
    }
    entry["function"] = std::move(out);
  }
  return entry;
}

// "content type <type>" as the answer declared it, or "no content type".
std::string declared_content_type(const net::HttpHeaders& headers) {
  std::optional<std::string_view> type = net::find_header(headers, "content-type");
  if (!type || text::trim(*type).empty()) return "no content type";
  return "content type " + text::utf8_lossy(text::trim(*type));
}

}  // namespace

std::optional<std::string> provider_error_message(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  if (const Json* error = member(value, "error")) {
    // An "error" that yields no message falls through, so the value's "type" can still mark it as
    // a failure.
    if (std::optional<std::string> message = message_of_error(*error)) return message;
  }
  const std::string* type = string_member(value, "type");
  if (type == nullptr) return std::nullopt;
  if (*type == "error") {
    if (const std::string* message = string_member(value, "message")) return *message;
    return json::compact(value);
  }
  if (*type == "response.failed") {
    const Json* response = member(value, "response");
    const Json* error = response != nullptr ? member(*response, "error") : nullptr;
    std::optional<std::string> message = error ? message_of_error(*error) : std::nullopt;
    // Unlike a plain answer, this event is a failure by its type alone, so it gets a message even
    // when no error details are found.
    return message ? *message : "response failed";
  }
  return std::nullopt;
}

Error missing_answer_error(std::string message, const Json& answer) {
  std::optional<std::string> reported = provider_error_message(answer);
  if (!reported) return Error(std::move(message));
  return Error(std::move(message), Error(std::move(*reported)));
}

Error stream_error_event(std::string_view message) {
  return Error(fmt::format("model answer stream reported an error: {}", message));
}

std::optional<std::vector<Json>> anthropic_answer_events(const Json& answer) {
  const Json* content = member(answer, "content");
  if (content == nullptr || !content->is_array()) return std::nullopt;
  std::vector<Json> events;
  // The index is the block's position in "content". Skipped blocks still use up their number, so
  // indexes may have gaps but match the answer.
  for (size_t i = 0; i < content->size(); ++i) {
    const Json& block = (*content)[i];
    const std::string* type = string_member(block, "type");
    if (type == nullptr) continue;
    auto delta = [&](Json body) {
      events.push_back({{"type", "content_block_delta"}, {"index", i}, {"delta", std::move(body)}});
    };
    if (*type == "text") {
      if (const std::string* text = string_member(block, "text")) {
        delta({{"type", "text_delta"}, {"text", *text}});
      }
    } else if (*type == "thinking") {
      // The start carries empty thinking text because the real text follows as a delta; putting it
      // in both would double it for a reader that appends deltas.
      events.push_back({{"type", "content_block_start"},
                        {"index", i},
                        {"content_block", {{"type", "thinking"}, {"thinking", ""}}}});
      if (const std::string* thinking = string_member(block, "thinking")) {
        delta({{"type", "thinking_delta"}, {"thinking", *thinking}});
      }
      if (const std::string* signature = string_member(block, "signature")) {
        delta({{"type", "signature_delta"}, {"signature", *signature}});
      }
    } else {
      // The block goes out whole in its start event, and no deltas follow it.
      events.push_back({{"type", "content_block_start"}, {"index", i}, {"content_block", block}});
    }
  }
  if (const Json* usage = member(answer, "usage"); usage != nullptr && !usage->is_null()) {
    events.push_back({{"type", "message_delta"}, {"usage", *usage}});
  }
  return events;
}

// An "output" array is tested first and wins over "choices". For chat completions only the first
// choice is read, and an empty "choices" gives no value.
std::optional<std::vector<Json>> openai_answer_events(const Json& answer) {
  if (const Json* output = member(answer, "output"); output != nullptr && output->is_array()) {
    return std::vector<Json>{{{"type", "response.completed"}, {"response", answer}}};
  }
  const Json* choices = member(answer, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return std::nullopt;
  const Json& first = (*choices)[0];
  const Json* message = member(first, "message");
  if (message == nullptr || !message->is_object()) return std::nullopt;
  Json delta = Json::object();
  if (const std::string* content = string_member(*message, "content")) delta["content"] = *content;
  const std::string* reasoning = string_member(*message, "reasoning_content");
  // The fallback applies only when "reasoning_content" is absent or not a string; an empty string
  // there still wins. Either source is written under the one key "reasoning_content".
  if (reasoning == nullptr) reasoning = string_member(*message, "reasoning");
  if (reasoning != nullptr) delta["reasoning_content"] = *reasoning;
  if (const Json* calls = member(*message, "tool_calls"); calls != nullptr && calls->is_array()) {
    Json entries = Json::array();
    // The position in the array serves as the index, so two calls get 0 and 1 and stay distinct.
    for (size_t k = 0; k < calls->size(); ++k) entries.push_back(tool_call_delta((*calls)[k], k));
    delta["tool_calls"] = std::move(entries);
  }
  Json choice = {{"index", 0}, {"delta", std::move(delta)}};
  // The finish reason sits beside the delta in the choice, not inside it, and is omitted when
  // null.
  if (const std::string* finish = string_member(first, "finish_reason")) {
    choice["finish_reason"] = *finish;
  }
  Json event = {{"choices", Json::array({std::move(choice)})}};
  if (const Json* usage = member(answer, "usage"); usage != nullptr && !usage->is_null()) {
    event["usage"] = *usage;
  }
  return std::vector<Json>{std::move(event)};
}

bool is_event_stream_type(std::string_view content_type) {
  // Without a ';' find gives npos and substr keeps the whole text. "Text/Event-Stream;
  // charset=utf-8" is cut to "Text/Event-Stream", which matches.
  std::string_view media = text::trim(content_type.substr(0, content_type.find(';')));
  return text::equals_ignore_ascii_case(media, "text/event-stream");
}

Error eventless_answer_error(const net::HttpHeaders& headers, std::string_view body,
                             const std::optional<std::string>& reported) {
  std::string detail = reported ? *reported : body_excerpt(body);
  std::optional<std::string_view> type = net::find_header(headers, "content-type");
  if (type && is_event_stream_type(*type)) {
    return Error(fmt::format("model answer stream held no events: {}", detail));
  }
  return Error(fmt::format("model answer is not an event stream ({}): {}",
                           declared_content_type(headers), detail));
}

Result<Json> whole_answer_json(const net::HttpResponse& response, std::string_view read_error) {
  // This comes before parsing, because a body cut off in transit would otherwise be reported as
  // invalid JSON and the transport's error would be lost.
  if (response.body_error) return fail(Error(std::string(read_error), *response.body_error));
  if (Result<Json> parsed = net::poll_response_json(response)) return parsed;
  // The parser's own error is dropped in favour of the content type and excerpt, which show what
  // came back instead of JSON.
  return fail(
      Error(fmt::format("model answer is not JSON ({}): {}",
                        declared_content_type(response.headers), body_excerpt(response.body))));
}

}  // namespace korvend::llm
