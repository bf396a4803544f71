// A streamed request answered with something other than an event stream: a
// whole JSON answer, a provider's error object, an HTML page, a stream that
// holds no event. Each is either read as the answer it is or turned into an
// error that says what came back; none passes for an empty answer. Also the
// provider's error events inside a stream.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/net/http_client.hpp"
#include "base/src/net/http_headers.hpp"

namespace korvend::llm {

// The provider's own error message in an answer or a stream event: the
// "message" of an "error" object (or its compact JSON text when it has no
// string message), an "error" that is a non-empty string, the "message" of
// an event of type "error", or the error message of a "response.failed"
// event's "response". None when the value reports no error.
std::optional<std::string> provider_error_message(const nlohmann::json& value);

// The error of a whole answer that lacks what its format needs: `message`,
// caused by the provider's error message when the answer holds one.
Error missing_answer_error(std::string message, const nlohmann::json& answer);

// The error of a stream event that reports a failure:
// "model answer stream reported an error: <message>".
Error stream_error_event(std::string_view message);

// The events a whole messages answer (an object with a "content" array)
// stands for, in the order a stream brings them: per block, a text_delta
// for a text block, a thinking block's start with a thinking_delta and a
// signature_delta, the start of any other block (tool_use blocks carry
// their whole input); then a message_delta with the answer's "usage". None
// for anything else.
std::optional<std::vector<nlohmann::json>> anthropic_answer_events(const nlohmann::json& answer);

// The events a whole chat-completions answer stands for (one chunk whose
// delta holds the first choice's message: content, reasoning and tool
// calls with their arguments as text, its finish reason and the answer's
// usage), or a whole Responses answer (an object with an "output" array,
// folded as its "response.completed" event). None for anything else.
std::optional<std::vector<nlohmann::json>> openai_answer_events(const nlohmann::json& answer);

// True when the content type names an event stream ("text/event-stream",
// parameters and ASCII case aside).
bool is_event_stream_type(std::string_view content_type);

// The failed call of a streamed request whose body held no event and no
// whole answer: "model answer is not an event stream (content type <type>):
// <detail>" (or "(no content type)"), or, for a body declared an event
// stream, "model answer stream held no events: <detail>". The detail is
// `reported`, the provider's error message of a body that is JSON holding
// one (provider_error_message, read by the caller, which parsed the body
// already), else the body's start, blanks collapsed, or "empty body".
Error eventless_answer_error(const net::HttpHeaders& headers, std::string_view body,
                             const std::optional<std::string>& reported);

// The body of a whole (unstreamed) answer as one JSON value. A body that is
// not JSON (an HTML page, cut-off JSON) fails as "model answer is not JSON
// (content type <type>): <the body's start>", the counterpart of
// eventless_answer_error; a body that could not be read to its end fails as
// `read_error` caused by the transport's error.
Result<nlohmann::json> whole_answer_json(const net::HttpResponse& response,
                                         std::string_view read_error);

}  // namespace korvend::llm
