/*
 * Implements both provider formats behind PlannerWire as thin adapters: each method hands its
 * arguments to the Anthropic or OpenAI helper functions for building bodies, sending and parsing.
 * An answer read whole goes through send_for_json, which checks that the body arrived and parses
 * it. A streamed one goes to a collector that rebuilds the same kind of JSON value from events, so
 * parse_step serves both paths. Neither class has data members, which is why planner_wire_for can
 * hand out one shared const object per format.
 */
#include "core/src/planner/planner_wire.hpp"

#include "base/src/json_access.hpp"
#include "base/src/json_reader.hpp"
#include "base/src/json_writer.hpp"
#include "core/src/llm/endpoint.hpp"
#include "core/src/llm/transport.hpp"
#include "core/src/llm/unstreamed_answer.hpp"
#include "core/src/llm/wire_format.hpp"
#include "core/src/planner/anthropic_wire.hpp"
#include "core/src/planner/openai_wire.hpp"
#include "core/src/planner/streamed_answer.hpp"
#include "core/src/planner/tool_specs.hpp"

namespace korvend::planner {

namespace asio = boost::asio;

namespace {

constexpr char kChatPlannerDecodeError[] = "failed to decode OpenAI-compatible planner response";
constexpr char kMessagesPlannerDecodeError[] =
    "failed to decode Anthropic-compatible planner response";
// Used when the answer was valid JSON but has no content array, so it stays distinct from the
// decode error above.
constexpr char kMessagesPlannerMissingContent[] =
    "Anthropic-compatible planner response missing content";

// Sends `body` and decodes the whole answer as JSON.
asio::awaitable<Result<nlohmann::json>> send_for_json(const llm::LlmClient& client, std::string url,
                                                      nlohmann::json body,
                                                      const char* decode_error) {
  // The checks run from the outside in. A failed send is passed on as it is, while a broken-off
  // body and a body that is not JSON both carry decode_error as their message and the specific
  // error as cause. The body error must be tested before parsing: a cut-off body would otherwise
  // be reported as a JSON syntax error and the transport's cause would be lost. The client is held
  // by reference across the suspension, so it must outlive the awaited call.
  Result<net::HttpResponse> response =
      co_await llm::send_with_retries(client, std::move(url), std::move(body), kPlannerLabel);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->body_error) co_return fail(Error(decode_error, *response->body_error));
  json::ReadResult<nlohmann::json> answer = json::parse(response->body);
  if (!answer) co_return fail(Error(decode_error, answer.error().to_error()));
  co_return std::move(*answer);
}

// Keeps the default streamed_step_body, so a streamed step is first built as a JSON value by
// step_body and then written out as text.
class AnthropicPlannerWire final : public PlannerWire {
 public:
  std::string_view plan_span_name() const override { return "plan_anthropic"; }
  std::string_view step_span_name() const override { return "plan_anthropic_step"; }

  nlohmann::json tool_specs(const Capabilities& capabilities,
                            const ToolNameMap& names) const override {
    return anthropic_tool_specs(capabilities, names);
  }

  nlohmann::json plan_body(const llm::LlmConfig& config, std::string_view system_prompt,
                           std::string_view user_prompt, nlohmann::json tools) const override {
    return anthropic_plan_body(config, system_prompt, user_prompt, std::move(tools));
  }

  // Every system message of the conversation joins the system prompt.
  nlohmann::json step_body(const llm::LlmConfig& config, std::string_view system_prompt,
                           const std::vector<chat::SessionMessage>& messages, nlohmann::json tools,
                           bool stream) const override {
    // The messages are passed twice: once to gather the system text and once as the conversation
    // itself.
    return anthropic_step_body(config, anthropic_step_system_text(system_prompt, messages),
                               messages, std::move(tools), stream);
  }

  // An answer without a "content" array (a provider's error object, for
  // one) is no empty answer.
  asio::awaitable<Result<nlohmann::json>> send(const llm::LlmClient& client,
                                               nlohmann::json body) const override {
    Result<nlohmann::json> answer =
        co_await send_for_json(client, llm::anthropic_messages_url(client.config.base_url),
                               std::move(body), kMessagesPlannerDecodeError);
    // Only a decoded answer is examined; an error from send_for_json skips the block and is
    // returned unchanged.
    if (answer) {
      const nlohmann::json* content = json::member(*answer, "content");
      // A missing member, a null and a string all fail here, while an empty array passes:
      // {"content":[]} is returned to the caller and {"error":{}} becomes an error.
      if (content == nullptr || !content->is_array()) {
        co_return fail(llm::missing_answer_error(kMessagesPlannerMissingContent, *answer));
      }
    }
    co_return answer;
  }

  asio::awaitable<Result<nlohmann::json>> send_streamed(const llm::LlmClient& client,
                                                        llm::JsonText body,
                                                        PlannerDeltaSink sink) const override {
    // Not a coroutine itself: it returns the collector's awaitable, whose by-value parameters take
    // a copy of the client at the call. Unlike send, the awaitable therefore holds no reference to
    // the caller's client.
    return collect_anthropic_stream(client, llm::anthropic_messages_url(client.config.base_url),
                                    std::move(body), std::move(sink));
  }

  Result<PlanOutcome> parse_plan_answer(const nlohmann::json& answer,
                                        const ToolNameMap& names) const override {
    return parse_anthropic_plan_answer(answer, names);
  }

  // A rebuilt streamed answer has no stop_reason: tool_use when it has
  // calls, end_turn otherwise, never max_tokens.
  Result<PlannerStep> parse_step(const nlohmann::json& answer,
                                 const ToolNameMap& names) const override {
    return parse_anthropic_step(answer, names);
  }
};

// Differs from the Anthropic wire in two ways: it writes the streamed step body directly as text,
// and its send may have to collect a stream even though the caller wants a whole answer.
class OpenAiPlannerWire final : public PlannerWire {
 public:
  std::string_view plan_span_name() const override { return "plan_openai"; }
  std::string_view step_span_name() const override { return "plan_openai_step"; }

  nlohmann::json tool_specs(const Capabilities& capabilities,
                            const ToolNameMap& names) const override {
    return openai_tool_specs(capabilities, names);
  }

  nlohmann::json plan_body(const llm::LlmConfig& config, std::string_view system_prompt,
                           std::string_view user_prompt, nlohmann::json tools) const override {
    return openai_plan_body(config, system_prompt, user_prompt, std::move(tools));
  }

  nlohmann::json step_body(const llm::LlmConfig& config, std::string_view system_prompt,
                           const std::vector<chat::SessionMessage>& messages, nlohmann::json tools,
                           bool stream) const override {
    return openai_step_body(config, system_prompt, messages, std::move(tools), stream);
  }

  llm::JsonText streamed_step_body(const llm::LlmConfig& config, std::string_view system_prompt,
                                   const std::vector<chat::SessionMessage>& messages,
                                   nlohmann::json tools) const override {
    // Skips the JSON value that the default would build from step_body. Two functions now describe
    // one request, so a change to openai_step_body needs a matching change in
    // openai_step_body_text, or streamed and whole steps would send different requests.
    return {openai_step_body_text(config, system_prompt, messages, tools, true)};
  }

  // The subscription endpoint always answers with a stream.
  asio::awaitable<Result<nlohmann::json>> send(const llm::LlmClient& client,
                                               nlohmann::json body) const override {
    std::string url = llm::openai_chat_url(client.config);
    if (llm::is_subscription_provider(client.config.provider)) {
      // The collector takes text where send_for_json takes a value, so the body is written out
      // here.
      llm::JsonText text{json::compact(body)};
      // The empty sink means no deltas and no retry notices are handed out; the caller sees only
      // the rebuilt answer or the error.
      co_return co_await collect_chat_completion_stream(client, std::move(url), std::move(text),
                                                        {});
    }
    co_return co_await send_for_json(client, std::move(url), std::move(body),
                                     kChatPlannerDecodeError);
  }

  asio::awaitable<Result<nlohmann::json>> send_streamed(const llm::LlmClient& client,
                                                        llm::JsonText body,
                                                        PlannerDeltaSink sink) const override {
    return collect_chat_completion_stream(client, llm::openai_chat_url(client.config),
                                          std::move(body), std::move(sink));
  }

  Result<PlanOutcome> parse_plan_answer(const nlohmann::json& answer,
                                        const ToolNameMap& names) const override {
    return parse_openai_plan_answer(answer, names);
  }

  Result<PlannerStep> parse_step(const nlohmann::json& answer,
                                 const ToolNameMap& names) const override {
    return parse_openai_step(answer, names);
  }
};

}  // namespace

// Passing true for the stream flag is what sets this apart from a plain step_body call. Because
// step_body is virtual, a format that implements only that method gets a matching streamed body
// from here.
llm::JsonText PlannerWire::streamed_step_body(const llm::LlmConfig& config,
                                              std::string_view system_prompt,
                                              const std::vector<chat::SessionMessage>& messages,
                                              nlohmann::json tools) const {
  return {json::compact(step_body(config, system_prompt, messages, std::move(tools), true))};
}

const PlannerWire& planner_wire_for(const llm::LlmConfig& config) {
  // Function-local statics are built on the first call, which the language makes thread-safe, and
  // the returned reference stays valid until static destruction at program exit.
  static const AnthropicPlannerWire anthropic;
  static const OpenAiPlannerWire openai;
  switch (llm::wire_style(config)) {
    case llm::WireStyle::kOpenAi:
      return openai;
    case llm::WireStyle::kAnthropic:
      // Leaves the switch for the return below it, so every path returns a wire; a value outside
      // the two enumerators would also get the Anthropic one.
      break;
  }
  return anthropic;
}

}  // namespace korvend::planner
