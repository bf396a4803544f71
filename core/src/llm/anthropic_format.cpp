/*
 * Turns prompts into messages requests and turns the answers back into plain text with token
 * usage. A whole-answer call builds its body, sends it through send_with_retries and hands the
 * response to read_anthropic_answer. A streamed call is split up: one method gives only the URL
 * and body, and another folds each event into a state the caller holds. The format object keeps no
 * data of its own, so a single instance serves every caller.
 */
#include "core/src/llm/anthropic_format.hpp"

#include "base/src/json_access.hpp"
#include "base/src/text.hpp"
#include "core/src/llm/endpoint.hpp"
#include "core/src/llm/transport.hpp"
#include "core/src/llm/unstreamed_answer.hpp"
#include "core/src/llm/usage.hpp"

namespace korvend::llm {

namespace asio = boost::asio;

namespace {

constexpr char kMessagesTextDecodeError[] = "failed to decode Anthropic-compatible text response";
constexpr char kMessagesTextMissing[] = "Anthropic-compatible response missing text content";

// The text blocks of a whole answer joined and trimmed; a body that broke
// off (the time limit still runs while it is read) is a decode failure, one
// that is not JSON says so with its start.
Result<TextCompletion> read_anthropic_answer(const net::HttpResponse& response) {
  using ::korvend::json::member;
  Result<nlohmann::json> answer = whole_answer_json(response, kMessagesTextDecodeError);
  if (!answer) return fail(std::move(answer.error()));
  const nlohmann::json* content = member(*answer, "content");
  if (content == nullptr || !content->is_array()) {
    // An answer without a content array is reported together with the answer itself, unlike the
    // plain message below for content that holds no text.
    return fail(missing_answer_error(kMessagesTextMissing, *answer));
  }
  std::string joined;
  for (const nlohmann::json& block : *content) {
    const nlohmann::json* type = member(block, "type");
    const nlohmann::json* text = member(block, "text");
    // Blocks of another type, or whose text is not a string, are skipped and do not fail the
    // answer. Pieces are joined with nothing between them, so "Hel" and "lo" give "Hello".
    if (type != nullptr && *type == "text" && text != nullptr && text->is_string()) {
      joined += text->get_ref<const std::string&>();
    }
  }
  // A view into `joined`, which is why the result copies it into a string. Text made only of
  // whitespace is empty after the trim and counts as missing.
  std::string_view text = text::trim(joined);
  if (text.empty()) return fail(kMessagesTextMissing);
  return TextCompletion{std::string(text), parse_anthropic_usage(*answer)};
}

class AnthropicFormat final : public WireFormat {
 public:
  std::string_view name() const override { return "anthropic"; }

  std::string endpoint_url(const LlmConfig& config) const override {
    return anthropic_messages_url(config.base_url);
  }

  // The prompts are taken by value so that they live in the coroutine's frame; references could
  // dangle once the call is suspended.
  asio::awaitable<Result<TextCompletion>> complete_text(LlmClient client, std::string system_prompt,
                                                        std::string user_prompt) const override {
    nlohmann::json body = text_request_body(client.config, system_prompt, user_prompt);
    std::string url = endpoint_url(client.config);
    std::string label = kTextCompletionLabel;
    Result<net::HttpResponse> response =
        co_await send_with_retries(client, std::move(url), std::move(body), std::move(label));
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return read_anthropic_answer(*response);
  }

  nlohmann::json text_request_body(const LlmConfig& config, std::string_view system_prompt,
                                   std::string_view user_prompt) const override {
    nlohmann::json messages = nlohmann::json::array();
    messages.push_back({{"role", "user"}, {"content", user_prompt}});
    nlohmann::json body = nlohmann::json::object();
    body["model"] = config.model;
    body["max_tokens"] = config.max_tokens;
    // The system prompt goes out as a block array that carries the cache mark, whereas the
    // streamed request sends it as a plain string.
    body["system"] = anthropic_system_blocks(system_prompt);
    body["messages"] = std::move(messages);
    return body;
  }

  WireRequest text_stream_request(const LlmConfig& config, std::string_view system_prompt,
                                  std::string_view user_prompt) const override {
    // Nested braces whose inner pairs begin with a string become a JSON object. The messages are
    // wrapped in json::array explicitly, so that a single message still makes a list.
    nlohmann::json body = {
        {"model", config.model},
        {"max_tokens", config.max_tokens},
        {"stream", true},
        {"system", system_prompt},
        {"messages", nlohmann::json::array({{{"role", "user"}, {"content", user_prompt}}})}};
    return {endpoint_url(config), std::move(body)};
  }

  void fold_text_stream_event(TextStreamState& state, const nlohmann::json& event) const override {
    handle_anthropic_text_stream_event(state, event);
  }

  std::optional<std::vector<nlohmann::json>> whole_answer_events(
      const nlohmann::json& answer) const override {
    return anthropic_answer_events(answer);
  }
};

}  // namespace

const WireFormat& anthropic_format() {
  // Built on the first call, which the language makes thread-safe, and kept until the program
  // ends, so callers may hold on to the reference.
  static const AnthropicFormat format;
  return format;
}

nlohmann::json anthropic_system_blocks(std::string_view system_prompt) {
  nlohmann::json block = nlohmann::json::object();
  block["type"] = "text";
  block["text"] = system_prompt;
  block["cache_control"] = nlohmann::json::object({{"type", "ephemeral"}});
  // Naming json::array matters for a single element, because bare braces around one JSON value can
  // be read as a copy of that value.
  return nlohmann::json::array({std::move(block)});
}

}  // namespace korvend::llm
