/*
 * Turns a user message or a conversation into one model request and reads the answer back as a
 * plan or a step. A request is built by narrowing and renaming the capabilities, then letting the
 * wire chosen from the client's profile write the body; the answer is parsed against the same name
 * map, so offer and body must stay paired until then. Streamed steps get both from one builder,
 * which sizing shares, so the size is counted on the text that would be sent. The LlmPlanner
 * methods forward to the free functions, except when a step kept by size_step comes back to its
 * own planner.
 */
#include "core/src/planner/llm_planner.hpp"

#include "base/src/log.hpp"
#include "core/src/planner/capability_selection.hpp"
#include "core/src/planner/log_target.hpp"
#include "core/src/planner/planner_wire.hpp"
#include "core/src/planner/system_prompt.hpp"

namespace korvend::planner {

namespace asio = boost::asio;

namespace {

// The callers pass the count before selection narrows the list, so it can exceed the number of
// tools in the body.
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
  // The names are made from the selected list, so the two must not be replaced separately.
  Capabilities selected;
  ToolNameMap names;
};

// Selection comes first so that the names cover just the capabilities that are offered; the query
// steers which ones those are.
Offer prepare(Capabilities capabilities, std::string_view query) {
  Offer offer;
  offer.selected = select_planner_capabilities(std::move(capabilities), query);
  offer.names = sanitize_planner_tool_names(offer.selected);
  return offer;
}

// What a streamed step sends: its body, and the offer its answer is read
// against.
struct StreamedStep {
  Offer offer;
  llm::JsonText body;
};

// Builds without sending. The query for the selection is the last user text, and the request's
// token bound travels beside the text, not in it.
StreamedStep streamed_step(const llm::LlmConfig& config, const PlannerWire& wire,
                           const StepRequest& request, Capabilities capabilities) {
  StreamedStep step;
  step.offer = prepare(std::move(capabilities), last_user_text(request.conversation()));
  step.body = wire.streamed_step_body(config, build_system_prompt(), request.conversation(),
                                      wire.tool_specs(step.offer.selected, step.offer.names));
  step.body.tokens_at_most = request.tokens_at_most;
  return step;
}

// Sends a streamed step's body and reads its answer against the names its
// tools were offered under.
asio::awaitable<Result<PlannerStep>> send_streamed_step(llm::LlmClient client, llm::JsonText body,
                                                        const ToolNameMap& names,
                                                        PlannerDeltaSink sink) {
  // The names are held by reference, so the caller's frame must keep them until this coroutine
  // ends; both callers do so by awaiting it directly.
  const PlannerWire& wire = planner_wire_for(client.config);
  Result<nlohmann::json> answer =
      co_await wire.send_streamed(client, std::move(body), std::move(sink));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return wire.parse_step(*answer, names);
}

// A step this planner built to size it (LlmPlanner::size_step), with the
// planner that built it: only that one sends it.
struct BuiltLlmStep final : BuiltStep {
  // The owner serves as an identity to compare and is not called through.
  BuiltLlmStep(const LlmPlanner* owner, StreamedStep step) : owner(owner), step(std::move(step)) {}
  const LlmPlanner* owner;
  StreamedStep step;
};

// Sends the body `built` holds (a BuiltLlmStep), as plan_step_streaming
// would have built it, sized at most `tokens_at_most`.
asio::awaitable<Result<PlannerStep>> plan_built_step(llm::LlmClient client,
                                                     std::shared_ptr<const BuiltStep> built,
                                                     std::optional<std::uint64_t> tokens_at_most,
                                                     PlannerDeltaSink sink) {
  // The cast is unchecked: the caller must have established the type. Holding the shared pointer
  // by value keeps the step and its names alive across the await.
  const StreamedStep& step = static_cast<const BuiltLlmStep&>(*built).step;
  // Copied because the built step is const and shared; the bound is set on the copy.
  llm::JsonText body = step.body;
  body.tokens_at_most = tokens_at_most;
  co_return co_await send_streamed_step(std::move(client), std::move(body), step.offer.names,
                                        std::move(sink));
}

}  // namespace

asio::awaitable<Result<PlanOutcome>> plan_json(llm::LlmClient client, PlanRequest request,
                                               Capabilities capabilities) {
  if (capabilities.empty()) co_return PlanOutcome{};
  const llm::LlmConfig& config = client.config;
  const PlannerWire& wire = planner_wire_for(config);
  // Made before the capabilities are moved away below, since it reads their size.
  log::SpanContext spans =
      planner_span(wire.plan_span_name(), request.session_id, config, capabilities.size());
  Offer offer;
  nlohmann::json body;
  {
    // The block ends this Span before the co_await, so it is not held while the coroutine is
    // suspended; another is opened to read the answer.
    log::Span in_span(spans);
    offer = prepare(std::move(capabilities), request.user_message);
    std::string system_prompt = build_system_prompt();
    std::string user_prompt = user_prompt_text(request);
    body = wire.plan_body(config, system_prompt, user_prompt,
                          wire.tool_specs(offer.selected, offer.names));
  }
  Result<nlohmann::json> answer = co_await wire.send(client, std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  log::Span in_span(spans);
  co_return wire.parse_plan_answer(*answer, offer.names);
}

asio::awaitable<Result<PlannerStep>> plan_step(llm::LlmClient client, StepRequest request,
                                               Capabilities capabilities) {
  // Answered as a finished turn with no tool calls, so the caller gets a complete step without a
  // request.
  if (capabilities.empty()) {
    PlannerStep step;
    step.text = kNoCapabilitiesText;
    step.stop_reason = PlannerStopReason::kEndTurn;
    co_return step;
  }
  const llm::LlmConfig& config = client.config;
  const PlannerWire& wire = planner_wire_for(config);
  log::SpanContext spans =
      planner_span(wire.step_span_name(), request.session_id, config, capabilities.size());
  Offer offer;
  nlohmann::json body;
  {
    log::Span in_span(spans);
    offer = prepare(std::move(capabilities), last_user_text(request.conversation()));
    body = wire.step_body(config, build_system_prompt(), request.conversation(),
                          wire.tool_specs(offer.selected, offer.names), false);
  }
  Result<nlohmann::json> answer = co_await wire.send(client, std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  log::Span in_span(spans);
  co_return wire.parse_step(*answer, offer.names);
}

asio::awaitable<Result<PlannerStep>> plan_step_streaming(llm::LlmClient client, StepRequest request,
                                                         Capabilities capabilities,
                                                         PlannerDeltaSink sink) {
  // The body is built before the client is moved from. The step stays in this frame, so its names
  // remain valid after its body is moved out.
  StreamedStep step = streamed_step(client.config, planner_wire_for(client.config), request,
                                    std::move(capabilities));
  co_return co_await send_streamed_step(std::move(client), std::move(step.body), step.offer.names,
                                        std::move(sink));
}

std::uint64_t step_request_tokens(const llm::LlmConfig& config, const StepRequest& request,
                                  Capabilities capabilities, const core::TokenCounter& counter) {
  StreamedStep step =
      streamed_step(config, planner_wire_for(config), request, std::move(capabilities));
  // The whole body is built just to be counted and then dropped; size_step avoids building it
  // twice.
  return counter.count_tokens(step.body.text);
}

std::uint64_t LlmPlanner::step_request_tokens(const StepRequest& request,
                                              const Capabilities& capabilities,
                                              const core::TokenCounter& counter) const {
  return planner::step_request_tokens(client_.config, request, capabilities, counter);
}

SizedStep LlmPlanner::size_step(const StepRequest& request, const Capabilities& capabilities,
                                const core::TokenCounter& counter) const {
  auto built = std::make_shared<BuiltLlmStep>(
      this, streamed_step(client_.config, planner_wire_for(client_.config), request, capabilities));
  // The bound copied from the request is dropped here; plan_built_step sets the one in force when
  // the step is sent.
  built->step.body.tokens_at_most.reset();
  const std::uint64_t tokens = counter.count_tokens(built->step.body.text);
  return SizedStep{tokens, std::move(built)};
}

asio::awaitable<Result<PlanOutcome>> LlmPlanner::plan_json(PlanRequest request,
                                                           Capabilities capabilities) const {
  // The client is copied into the coroutine's own parameter, so the running task does not refer
  // back to this planner.
  return planner::plan_json(client_, std::move(request), std::move(capabilities));
}

asio::awaitable<Result<PlannerStep>> LlmPlanner::plan_step(StepRequest request,
                                                           Capabilities capabilities) const {
  return planner::plan_step(client_, std::move(request), std::move(capabilities));
}

asio::awaitable<Result<PlannerStep>> LlmPlanner::plan_step_streaming(StepRequest request,
                                                                     Capabilities capabilities,
                                                                     PlannerDeltaSink sink) const {
  // Null both when the request carries no built step and when it carries one of another type.
  const auto* built = dynamic_cast<const BuiltLlmStep*>(request.built.get());
  if (built != nullptr && built->owner == this) {
    // The capabilities passed in are ignored on this path, as the kept step already holds its
    // offer.
    return plan_built_step(client_, std::move(request.built), request.tokens_at_most,
                           std::move(sink));
  }
  // A step built by another planner lands here and is ignored: the body is built afresh from the
  // conversation.
  return planner::plan_step_streaming(client_, std::move(request), std::move(capabilities),
                                      std::move(sink));
}

}  // namespace korvend::planner
