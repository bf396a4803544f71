// The streamed plain-text answer of a turn whose planner chose no tool: the
// message, with its runtime context, goes to the "regular" model as one
// streaming request; every piece of answer text and of model reasoning is
// published to the session as it arrives, and the answer closes with the
// whole text as one `text` event and a usage trace.
//
// stream_text_answer runs on the turn's task (a strand) and may be
// abandoned at any wait: the request and its stream then stop where they
// stand and nothing more is published.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/src/error.hpp"
#include "core/src/llm/config.hpp"
#include "core/src/planner/planner.hpp"
#include "core/src/records/token_usage.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {
struct RunEventsForwarding;
}  // namespace korvend::daemon

namespace korvend::daemon {

inline constexpr char kTextAnswerSystemPrompt[] =
    "Answer the user's message directly. Use connector/tool results only when they were already "
    "provided in the conversation stream. Do not invent tool execution, trading actions, local "
    "files, or connector state.";

// Where the answer of a profile is asked for, and with what body.
struct TextAnswerRequest {
  std::string url;
  nlohmann::json body;
};

// OpenAI style: {"model", "max_tokens", "stream": true, "stream_options":
// {"include_usage": true}, "messages": [system, user]} to the base URL +
// "/chat/completions"; the subscription provider gets the body without
// "max_tokens" and "stream_options" at its base URL unchanged. Anthropic
// style: {"model", "max_tokens", "stream": true, "system", "messages":
// [user]} to the messages endpoint.
TextAnswerRequest text_answer_request(const llm::LlmConfig& profile,
                                      const std::string& user_prompt);

// "chat text usage: input_tokens=<n>, output_tokens=<n>, total_tokens=<n>",
// each count "unknown" when absent.
std::string text_usage_trace_text(const records::TokenUsage& usage);

// Streams the answer to the request (its message and context) from the
// daemon's "regular" profile, publishing on the way: a `text_delta` or
// `reasoning_delta` per piece, each published before the next line of the
// stream is read; then the whole text as `text` unless it is blank, and the
// usage trace when the provider reported any. A body that is no event
// stream is read when it is a whole answer of the profile's format. The
// error texts: "LLM text response config missing", the client's own, "LLM
// text stream request failed", "LLM text stream request returned
// non-success status", "failed to read LLM text stream chunk", "invalid LLM
// stream JSON data", and those of a provider's error event or of a body
// without events, which say what came back (llm/unstreamed_answer.hpp); the
// pieces published before a failure stay published. `stop_requested` is the
// client's (llm::LlmClient::stop_requested). With `forwarding`, each event
// is a write of that run (run_write): none is stored once another act ended
// the run.
boost::asio::awaitable<Status> stream_text_answer(const AppState& state, std::string session_id,
                                                  planner::PlanRequest request,
                                                  std::function<bool()> stop_requested = {},
                                                  RunEventsForwarding* forwarding = nullptr);

}  // namespace korvend::daemon
