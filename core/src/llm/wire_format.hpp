// A provider wire format: how requests to one kind of model endpoint are
// written and how its answers are read, whole or streamed. There are two:
// the messages format (api_style "anthropic") and the chat-completions
// format (api_style "openai"; the subscription provider's Responses stream
// belongs to it). wire_format_for picks one from a profile; callers then
// speak through it and never ask the style again.
//
// The formats are stateless objects that live for the whole program; their
// methods are safe from any thread. The coroutine follows the rules of
// completion.hpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/llm/client.hpp"
#include "core/src/llm/config.hpp"
#include "core/src/llm/text_stream.hpp"
#include "core/src/records/token_usage.hpp"

namespace korvend::llm {

// The transport label of plain text completions (see transport.hpp).
inline constexpr char kTextCompletionLabel[] = "LLM text";

enum class WireStyle { kAnthropic, kOpenAi };

// kOpenAi when is_openai_style holds for the profile's style, else
// kAnthropic.
WireStyle wire_style(const LlmConfig& config);

struct TextCompletion {
  std::string text;
  std::optional<records::TokenUsage> usage;
};

// Where a request goes, and with what body.
struct WireRequest {
  std::string url;
  nlohmann::json body;
};

class WireFormat {
 public:
  virtual ~WireFormat() = default;

  // "anthropic" or "openai", as log span names carry it.
  virtual std::string_view name() const = 0;

  // The endpoint every request of the profile goes to.
  virtual std::string endpoint_url(const LlmConfig& config) const = 0;

  // One plain text completion (see complete_text in completion.hpp).
  virtual boost::asio::awaitable<Result<TextCompletion>> complete_text(
      LlmClient client, std::string system_prompt, std::string user_prompt) const = 0;

  // The body complete_text sends.
  virtual nlohmann::json text_request_body(const LlmConfig& config, std::string_view system_prompt,
                                           std::string_view user_prompt) const = 0;

  // The streaming request of a text answer to one user prompt under a plain
  // system prompt.
  virtual WireRequest text_stream_request(const LlmConfig& config, std::string_view system_prompt,
                                          std::string_view user_prompt) const = 0;

  // Folds one event of a streamed text answer into the state.
  virtual void fold_text_stream_event(TextStreamState& state,
                                      const nlohmann::json& event) const = 0;

  // The stream events a whole answer of this format stands for, or none
  // when the value is no such answer (unstreamed_answer.hpp).
  virtual std::optional<std::vector<nlohmann::json>> whole_answer_events(
      const nlohmann::json& answer) const = 0;
};

// The format of the profile's style.
const WireFormat& wire_format_for(const LlmConfig& config);

}  // namespace korvend::llm
