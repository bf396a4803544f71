#include "core/src/planner/llm_planner.hpp"

#include "base/src/json_reader.hpp"
#include "base/src/log.hpp"
#include "core/src/llm/endpoint.hpp"
#include "core/src/llm/transport.hpp"
#include "core/src/planner/anthropic_wire.hpp"
#include "core/src/planner/capability_selection.hpp"
#include "core/src/planner/log_target.hpp"
#include "core/src/planner/openai_wire.hpp"
#include "core/src/planner/streamed_answer.hpp"
#include "core/src/planner/system_prompt.hpp"
#include "core/src/planner/tool_specs.hpp"

namespace korvend::planner {

namespace asio = boost::asio;

namespace {

constexpr char kOpenAiDecodeError[] = "failed to decode OpenAI-compatible planner response";
constexpr char kAnthropicDecodeError[] = "failed to decode Anthropic-compatible planner response";

log::SpanContext planner_span(std::string_view name, const std::string& session_id,
                              const llm::LlmConfig& config, size_t capabilities) {
  return log::current_spans().child(log::Level::kInfo, kLogTarget, name,
                                    {{"session_id", session_id},
                                     {"provider", config.provider},
                                     {"model", config.model},
                                     {"capabilities", static_cast<uint64_t>(capabilities)}});
}

// The capabilities offered and the names they are offered under.
struct Offer {
  Capabilities selected;
  ToolNameMap names;
};

Offer prepare(const Capabilities& capabilities, std::string_view query) {
  Offer offer;
  offer.selected = select_planner_capabilities(capabilities, query);
  offer.names = sanitize_planner_tool_names(offer.selected);
  return offer;
}

// Sends `body` and decodes the whole answer as JSON.
asio::awaitable<Result<nlohmann::json>> send_for_json(const llm::LlmClient& client, std::string url,
                                                      nlohmann::json body,
                                                      const char* decode_error) {
  Result<net::HttpResponse> response =
      co_await llm::send_with_retries(client, std::move(url), std::move(body), kPlannerLabel);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->body_error) co_return fail(Error(decode_error, *response->body_error));
  json::ReadResult<nlohmann::json> answer = json::parse(response->body);
  if (!answer) co_return fail(Error(decode_error, answer.error().to_error()));
  co_return std::move(*answer);
}

// OpenAI style: the subscription endpoint always answers with a stream.
asio::awaitable<Result<nlohmann::json>> openai_answer(const llm::LlmClient& client,
                                                      nlohmann::json body) {
  std::string url = llm::openai_chat_url(client.config);
  if (llm::is_subscription_provider(client.config.provider)) {
    co_return co_await collect_chat_completion_stream(client, std::move(url), std::move(body), {});
  }
  co_return co_await send_for_json(client, std::move(url), std::move(body), kOpenAiDecodeError);
}

// Sends a request whose answer is read whole (the subscription endpoint's
// stream is collected into one answer).
asio::awaitable<Result<nlohmann::json>> answer_of(const llm::LlmClient& client,
                                                  nlohmann::json body) {
  if (llm::is_openai_style(client.config.api_style)) {
    co_return co_await openai_answer(client, std::move(body));
  }
  co_return co_await send_for_json(client, llm::anthropic_messages_url(client.config.base_url),
                                   std::move(body), kAnthropicDecodeError);
}

}  // namespace

asio::awaitable<Result<PlanOutcome>> plan_json(llm::LlmClient client, PlanRequest request,
                                               Capabilities capabilities) {
  if (capabilities.empty()) co_return PlanOutcome{};
  const llm::LlmConfig& config = client.config;
  bool openai = llm::is_openai_style(config.api_style);
  log::SpanContext spans = planner_span(openai ? "plan_openai" : "plan_anthropic",
                                        request.session_id, config, capabilities.size());
  Offer offer;
  nlohmann::json body;
  {
    log::Span in_span(spans);
    offer = prepare(capabilities, request.user_message);
    std::string system_prompt = build_system_prompt();
    std::string user_prompt = user_prompt_text(request);
    body = openai ? openai_plan_body(config, system_prompt, user_prompt,
                                     openai_tool_specs(offer.selected, offer.names))
                  : anthropic_plan_body(config, system_prompt, user_prompt,
                                        anthropic_tool_specs(offer.selected, offer.names));
  }
  Result<nlohmann::json> answer = co_await answer_of(client, std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  log::Span in_span(spans);
  co_return openai ? parse_openai_plan_answer(*answer, offer.names)
                   : parse_anthropic_plan_answer(*answer, offer.names);
}

asio::awaitable<Result<PlannerStep>> plan_step(llm::LlmClient client, StepRequest request,
                                               Capabilities capabilities) {
  if (capabilities.empty()) {
    PlannerStep step;
    step.text = kNoCapabilitiesText;
    step.stop_reason = PlannerStopReason::kEndTurn;
    co_return step;
  }
  const llm::LlmConfig& config = client.config;
  bool openai = llm::is_openai_style(config.api_style);
  log::SpanContext spans = planner_span(openai ? "plan_openai_step" : "plan_anthropic_step",
                                        request.session_id, config, capabilities.size());
  Offer offer;
  nlohmann::json body;
  {
    log::Span in_span(spans);
    offer = prepare(capabilities, last_user_text(request.messages));
    std::string system_prompt = build_system_prompt();
    body = openai ? openai_step_body(config, system_prompt, request.messages,
                                     openai_tool_specs(offer.selected, offer.names), false)
                  : anthropic_step_body(
                        config, anthropic_step_system_text(system_prompt, request.messages),
                        request.messages, anthropic_tool_specs(offer.selected, offer.names), false);
  }
  Result<nlohmann::json> answer = co_await answer_of(client, std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  log::Span in_span(spans);
  co_return openai ? parse_openai_step(*answer, offer.names)
                   : parse_anthropic_step(*answer, offer.names);
}

asio::awaitable<Result<PlannerStep>> plan_step_streaming(llm::LlmClient client, StepRequest request,
                                                         Capabilities capabilities,
                                                         PlannerDeltaSink sink) {
  const llm::LlmConfig& config = client.config;
  bool openai = llm::is_openai_style(config.api_style);
  Offer offer = prepare(capabilities, last_user_text(request.messages));
  std::string system_prompt = build_system_prompt();
  if (openai) {
    nlohmann::json body = openai_step_body(config, system_prompt, request.messages,
                                           openai_tool_specs(offer.selected, offer.names), true);
    Result<nlohmann::json> answer = co_await collect_chat_completion_stream(
        client, llm::openai_chat_url(config), std::move(body), std::move(sink));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return parse_openai_step(*answer, offer.names);
  }
  nlohmann::json body = anthropic_step_body(
      config, anthropic_step_system_text(system_prompt, request.messages), request.messages,
      anthropic_tool_specs(offer.selected, offer.names), true);
  Result<nlohmann::json> answer = co_await collect_anthropic_stream(
      client, llm::anthropic_messages_url(config.base_url), std::move(body), std::move(sink));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The rebuilt answer has no stop_reason: tool_use when it has calls,
  // end_turn otherwise, never max_tokens.
  co_return parse_anthropic_step(*answer, offer.names);
}

asio::awaitable<Result<PlanOutcome>> LlmPlanner::plan_json(PlanRequest request,
                                                           Capabilities capabilities) const {
  return planner::plan_json(client_, std::move(request), std::move(capabilities));
}

asio::awaitable<Result<PlannerStep>> LlmPlanner::plan_step(StepRequest request,
                                                           Capabilities capabilities) const {
  return planner::plan_step(client_, std::move(request), std::move(capabilities));
}

asio::awaitable<Result<PlannerStep>> LlmPlanner::plan_step_streaming(StepRequest request,
                                                                     Capabilities capabilities,
                                                                     PlannerDeltaSink sink) const {
  return planner::plan_step_streaming(client_, std::move(request), std::move(capabilities),
                                      std::move(sink));
}

}  // namespace korvend::planner
