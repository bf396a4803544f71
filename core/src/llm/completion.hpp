// One plain text completion: a system prompt and a user prompt to the model
// of an LlmClient, the answer text and its token usage back. The profile's
// wire format writes the request: a messages request or a chat-completions
// request (both read whole, with the transport's retries under the label
// "LLM text"), or for the subscription provider one streamed Responses
// request.
//
// Coroutines for the shared runtime; calls may run concurrently on one
// client (they share only its connection pool). A caller may abandon a call
// at any wait; the transfer in flight then stops. Nothing throws out of
// them for bad provider answers; nothing is logged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/error.hpp"
#include "core/src/llm/client.hpp"
#include "core/src/llm/wire_format.hpp"
#include "core/src/tokens/token_counter.hpp"

namespace korvend::llm {

// The prompts are sent unchanged. The buffered shapes return the answer
// text trimmed and fail when it is empty; the streamed shape returns the
// streamed text as it came, possibly empty.
boost::asio::awaitable<Result<TextCompletion>> complete_text(LlmClient client,
                                                             std::string system_prompt,
                                                             std::string user_prompt);

// complete_text without the usage; errors pass through unchanged.
boost::asio::awaitable<Result<std::string>> complete_text_only(LlmClient client,
                                                               std::string system_prompt,
                                                               std::string user_prompt);

// complete_text_only under a time limit: none when the limit passed first
// (the call in flight is stopped before this returns). The caller decides
// what a timeout means for it.
boost::asio::awaitable<std::optional<Result<std::string>>> complete_text_only_within(
    std::chrono::steady_clock::duration limit, LlmClient client, std::string system_prompt,
    std::string user_prompt);

// The size of the request complete_text sends for the profile: `counter`'s
// count of its body as sent.
std::uint64_t text_request_tokens(const LlmConfig& config, std::string_view system_prompt,
                                  std::string_view user_prompt, const core::TokenCounter& counter);

}  // namespace korvend::llm
