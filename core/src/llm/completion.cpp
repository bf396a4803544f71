#include "core/src/llm/completion.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "base/src/async/sleep.hpp"
#include "base/src/json_access.hpp"
#include "base/src/net/response_json.hpp"
#include "base/src/text.hpp"
#include "core/src/llm/endpoint.hpp"
#include "core/src/llm/sse_stream.hpp"
#include "core/src/llm/text_stream.hpp"
#include "core/src/llm/transport.hpp"
#include "core/src/llm/usage.hpp"

namespace korvend::llm {

namespace asio = boost::asio;

namespace {

constexpr char kTextLabel[] = "LLM text";
constexpr char kOpenAiDecodeError[] = "failed to decode OpenAI-compatible text response";
constexpr char kOpenAiMissingContent[] =
    "OpenAI-compatible response missing choices[0].message.content";
constexpr char kAnthropicDecodeError[] = "failed to decode Anthropic-compatible text response";
constexpr char kAnthropicMissingText[] = "Anthropic-compatible response missing text content";

nlohmann::json message(std::string_view role, std::string_view content) {
  nlohmann::json m = nlohmann::json::object();
  m["role"] = role;
  m["content"] = content;
  return m;
}

nlohmann::json chat_messages(const std::string& system_prompt, const std::string& user_prompt) {
  nlohmann::json messages = nlohmann::json::array();
  messages.push_back(message("system", system_prompt));
  messages.push_back(message("user", user_prompt));
  return messages;
}

using ::korvend::json::member;

// The body of a successful buffered answer as JSON. A body that broke off
// (the time limit still runs while it is read) is a decode failure too.
Result<nlohmann::json> decode_answer(const net::HttpResponse& response, const char* message) {
  return with_context(net::poll_response_json(response), message);
}

Result<TextCompletion> read_openai_answer(const net::HttpResponse& response) {
  Result<nlohmann::json> answer = decode_answer(response, kOpenAiDecodeError);
  if (!answer) return fail(std::move(answer.error()));
  const nlohmann::json* choices = member(*answer, "choices");
  const nlohmann::json* content = nullptr;
  if (choices != nullptr && choices->is_array() && !choices->empty()) {
    if (const nlohmann::json* m = member((*choices)[0], "message")) content = member(*m, "content");
  }
  if (content == nullptr || !content->is_string()) return fail(kOpenAiMissingContent);
  std::string_view text = text::trim(content->get_ref<const std::string&>());
  if (text.empty()) return fail(kOpenAiMissingContent);
  return TextCompletion{std::string(text), parse_openai_usage(*answer)};
}

Result<TextCompletion> read_anthropic_answer(const net::HttpResponse& response) {
  Result<nlohmann::json> answer = decode_answer(response, kAnthropicDecodeError);
  if (!answer) return fail(std::move(answer.error()));
  const nlohmann::json* content = member(*answer, "content");
  if (content == nullptr || !content->is_array()) return fail(kAnthropicMissingText);
  std::string joined;
  for (const nlohmann::json& block : *content) {
    const nlohmann::json* type = member(block, "type");
    const nlohmann::json* text = member(block, "text");
    if (type != nullptr && *type == "text" && text != nullptr && text->is_string()) {
      joined += text->get_ref<const std::string&>();
    }
  }
  std::string_view text = text::trim(joined);
  if (text.empty()) return fail(kAnthropicMissingText);
  return TextCompletion{std::string(text), parse_anthropic_usage(*answer)};
}

asio::awaitable<Result<TextCompletion>> complete_openai(LlmClient client, std::string system_prompt,
                                                        std::string user_prompt) {
  nlohmann::json body = nlohmann::json::object();
  body["model"] = client.config.model;
  body["max_tokens"] = client.config.max_tokens;
  body["messages"] = chat_messages(system_prompt, user_prompt);
  std::string url = openai_chat_url(client.config);
  std::string label = kTextLabel;
  Result<net::HttpResponse> response =
      co_await send_with_retries(client, std::move(url), std::move(body), std::move(label));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return read_openai_answer(*response);
}

asio::awaitable<Result<TextCompletion>> complete_anthropic(LlmClient client,
                                                           std::string system_prompt,
                                                           std::string user_prompt) {
  nlohmann::json messages = nlohmann::json::array();
  messages.push_back(message("user", user_prompt));
  nlohmann::json body = nlohmann::json::object();
  body["model"] = client.config.model;
  body["max_tokens"] = client.config.max_tokens;
  body["system"] = anthropic_system_blocks(system_prompt);
  body["messages"] = std::move(messages);
  std::string url = anthropic_messages_url(client.config.base_url);
  std::string label = kTextLabel;
  Result<net::HttpResponse> response =
      co_await send_with_retries(client, std::move(url), std::move(body), std::move(label));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return read_anthropic_answer(*response);
}

// The subscription endpoint only streams: one attempt, the events decoded
// as they arrive on the transfer's thread.
asio::awaitable<Result<TextCompletion>> complete_streamed(LlmClient client,
                                                          std::string system_prompt,
                                                          std::string user_prompt) {
  nlohmann::json body = nlohmann::json::object();
  body["model"] = client.config.model;
  body["stream"] = true;
  body["messages"] = chat_messages(system_prompt, user_prompt);
  std::string url = openai_chat_url(client.config);

  TextStreamState state = new_stream_state();
  auto on_event = [&state](const nlohmann::json& event) -> Status {
    handle_text_stream_event(state, event);
    return {};
  };
  SseStream stream(kTextStreamReadError, on_event);
  SendOptions options;
  options.on_chunk = [&stream](std::string_view chunk) { return stream.feed(chunk); };
  Result<net::HttpResponse> response =
      co_await send_streaming_request(client, std::move(url), std::move(body), std::move(options));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (Status read = stream.finish(response->body_error); !read) {
    co_return std::unexpected(std::move(read.error()));
  }
  co_return TextCompletion{std::move(state.text), std::move(state.usage)};
}

}  // namespace

nlohmann::json anthropic_system_blocks(std::string_view system_prompt) {
  nlohmann::json block = nlohmann::json::object();
  block["type"] = "text";
  block["text"] = system_prompt;
  block["cache_control"] = nlohmann::json::object({{"type", "ephemeral"}});
  return nlohmann::json::array({std::move(block)});
}

asio::awaitable<Result<TextCompletion>> complete_text(LlmClient client, std::string system_prompt,
                                                      std::string user_prompt) {
  if (is_openai_style(client.config.api_style)) {
    if (is_subscription_provider(client.config.provider)) {
      co_return co_await complete_streamed(std::move(client), std::move(system_prompt),
                                           std::move(user_prompt));
    }
    co_return co_await complete_openai(std::move(client), std::move(system_prompt),
                                       std::move(user_prompt));
  }
  co_return co_await complete_anthropic(std::move(client), std::move(system_prompt),
                                        std::move(user_prompt));
}

asio::awaitable<Result<std::string>> complete_text_only(LlmClient client, std::string system_prompt,
                                                        std::string user_prompt) {
  Result<TextCompletion> completion =
      co_await complete_text(std::move(client), std::move(system_prompt), std::move(user_prompt));
  if (!completion) co_return std::unexpected(std::move(completion.error()));
  co_return std::move(completion->text);
}

asio::awaitable<std::optional<Result<std::string>>> complete_text_only_within(
    std::chrono::steady_clock::duration limit, LlmClient client, std::string system_prompt,
    std::string user_prompt) {
  std::optional<Result<std::string>> out;
  auto run = [&]() -> asio::awaitable<void> {
    out.emplace(co_await complete_text_only(client, system_prompt, user_prompt));
  };
  auto executor = co_await asio::this_coro::executor;
  // The group cancels the loser and waits for it, so a call cut off by the
  // limit has stopped its transfer before this returns.
  auto [order, run_error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, run(), asio::deferred),
          asio::co_spawn(executor, sleep_for(limit), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (order[0] != 0) co_return std::nullopt;
  if (run_error) std::rethrow_exception(run_error);
  co_return out;
}

}  // namespace korvend::llm
