/*
 * Builds chat-completion requests and turns their answers into a TextCompletion. complete_text
 * builds the body and then splits on the provider: the usual path sends it with retries and reads
 * one JSON answer, while the subscription path feeds each arriving chunk to an SseStream, whose
 * events are folded into a stream state. Both paths report failures as the error half of the
 * Result. The class has no data members, so one shared instance serves every caller.
 */
#include "core/src/llm/openai_format.hpp"

#include "base/src/json_access.hpp"
#include "base/src/text.hpp"
#include "core/src/llm/endpoint.hpp"
#include "core/src/llm/sse_stream.hpp"
#include "core/src/llm/transport.hpp"
#include "core/src/llm/unstreamed_answer.hpp"
#include "core/src/llm/usage.hpp"

namespace korvend::llm {

namespace asio = boost::asio;

namespace {

constexpr char kChatTextDecodeError[] = "failed to decode OpenAI-compatible text response";
constexpr char kChatTextMissingContent[] =
    "OpenAI-compatible response missing choices[0].message.content";

// nlohmann reads a braced list of pairs that each start with a string as an object, so each push
// adds one {"role", "content"} object. The JSON value copies the prompt views, which need not
// outlive the call.
nlohmann::json chat_messages(std::string_view system_prompt, std::string_view user_prompt) {
  nlohmann::json messages = nlohmann::json::array();
  messages.push_back({{"role", "system"}, {"content", system_prompt}});
  messages.push_back({{"role", "user"}, {"content", user_prompt}});
  return messages;
}

// The first choice's message content, trimmed; a body that broke off (the
// time limit still runs while it is read) is a decode failure, one that is
// not JSON says so with its start.
Result<TextCompletion> read_openai_answer(const net::HttpResponse& response) {
  using ::korvend::json::member;
  Result<nlohmann::json> answer = whole_answer_json(response, kChatTextDecodeError);
  if (!answer) return fail(std::move(answer.error()));
  const nlohmann::json* choices = member(*answer, "choices");
  // Stays null when any step of the path is absent: no choices, an empty array, or a first choice
  // without a message or content. These cases and content that is not a string, such as null,
  // share the one error below, which is built from the parsed answer.
  const nlohmann::json* content = nullptr;
  if (choices != nullptr && choices->is_array() && !choices->empty()) {
    if (const nlohmann::json* m = member((*choices)[0], "message")) content = member(*m, "content");
  }
  if (content == nullptr || !content->is_string()) {
    return fail(missing_answer_error(kChatTextMissingContent, *answer));
  }
  // A view into the string held by `answer`, so `answer` must stay alive and unchanged until the
  // copy is made in the return.
  std::string_view text = text::trim(content->get_ref<const std::string&>());
  // Content of white space only, such as " \n", counts as missing too.
  if (text.empty()) return fail(kChatTextMissingContent);
  return TextCompletion{std::string(text), parse_openai_usage(*answer)};
}

class OpenAiFormat final : public WireFormat {
 public:
  std::string_view name() const override { return "openai"; }

  std::string endpoint_url(const LlmConfig& config) const override {
    return openai_chat_url(config);
  }

  asio::awaitable<Result<TextCompletion>> complete_text(LlmClient client, std::string system_prompt,
                                                        std::string user_prompt) const override {
    nlohmann::json body = text_request_body(client.config, system_prompt, user_prompt);
    // text_request_body makes the same provider check to decide whether the body asks for a
    // stream. The two must agree, or a streamed answer would reach the whole-answer reader.
    if (is_subscription_provider(client.config.provider)) {
      co_return co_await complete_streamed(std::move(client), std::move(body));
    }
    std::string url = endpoint_url(client.config);
    std::string label = kTextCompletionLabel;
    Result<net::HttpResponse> response =
        co_await send_with_retries(client, std::move(url), std::move(body), std::move(label));
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return read_openai_answer(*response);
  }

  // The subscription endpoint only streams: its body asks for a stream.
  nlohmann::json text_request_body(const LlmConfig& config, std::string_view system_prompt,
                                   std::string_view user_prompt) const override {
    nlohmann::json body = nlohmann::json::object();
    body["model"] = config.model;
    if (is_subscription_provider(config.provider)) {
      body["stream"] = true;
    } else {
      body["max_tokens"] = config.max_tokens;
    }
    body["messages"] = chat_messages(system_prompt, user_prompt);
    return body;
  }

  WireRequest text_stream_request(const LlmConfig& config, std::string_view system_prompt,
                                  std::string_view user_prompt) const override {
    // Starts with the fields of both kinds of provider and then adjusts them: the subscription
    // loses max_tokens, the others gain include_usage, without which a chat-completions stream
    // does not report its token counts.
    nlohmann::json body = {{"model", config.model},
                           {"max_tokens", config.max_tokens},
                           {"stream", true},
                           {"messages", chat_messages(system_prompt, user_prompt)}};
    if (is_subscription_provider(config.provider)) {
      body.erase("max_tokens");
    } else {
      body["stream_options"] = {{"include_usage", true}};
    }
    return {endpoint_url(config), std::move(body)};
  }

  void fold_text_stream_event(TextStreamState& state, const nlohmann::json& event) const override {
    handle_text_stream_event(state, event);
  }

  // The same reading that complete_streamed gives to finish_answer, for an answer that came back
  // whole although a stream was asked for.
  std::optional<std::vector<nlohmann::json>> whole_answer_events(
      const nlohmann::json& answer) const override {
    return openai_answer_events(answer);
  }

 private:
  // The subscription endpoint only streams: one attempt, the events decoded
  // as they arrive on the transfer's thread.
  asio::awaitable<Result<TextCompletion>> complete_streamed(LlmClient client,
                                                            nlohmann::json body) const {
    std::string url = endpoint_url(client.config);

    // `state` and `stream` live in the coroutine frame, so the references the lambdas capture stay
    // valid while the send is suspended.
    TextStreamState state = new_stream_state();
    // Never reports an error itself, so the read stops only for what SseStream finds: malformed
    // JSON, an overlong line, an error the provider reports, or an exception thrown while folding.
    auto on_event = [this, &state](const nlohmann::json& event) -> Status {
      fold_text_stream_event(state, event);
      return {};
    };
    SseStream stream(kTextStreamReadError, on_event);
    SendOptions options;
    options.on_chunk = [&stream](std::string_view chunk) { return stream.feed(chunk); };
    Result<net::HttpResponse> response = co_await send_streaming_request(
        client, std::move(url), std::move(body), std::move(options));
    if (!response) co_return std::unexpected(std::move(response.error()));
    // Needed even after a send that succeeded: it returns the error that made feed stop, or that
    // of a broken body, and it handles a last line without a newline. The state is complete only
    // after this call.
    if (Status read = stream.finish_answer(*response, openai_answer_events); !read) {
      co_return std::unexpected(std::move(read.error()));
    }
    co_return TextCompletion{std::move(state.text), std::move(state.usage)};
  }
};

}  // namespace

// Built on the first call, which C++ makes thread-safe for a local static, and kept until the
// program ends, so callers may hold on to the reference.
const WireFormat& openai_format() {
  static const OpenAiFormat format;
  return format;
}

}  // namespace korvend::llm
