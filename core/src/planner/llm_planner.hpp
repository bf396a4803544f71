// The provider planner: the Planner operations over one model profile
// (an LlmClient), in the Anthropic or the OpenAI wire style.
//
// Each operation selects the capabilities offered (at most 50), gives them
// safe tool names, builds its request body, sends it through
// send_with_retries with the label "LLM planner" and reads the answer into
// a plan or a step; tool names in the answer are mapped back to the
// capabilities' own. An empty capability list answers plan_json and
// plan_step without a request. plan_json and plan_step run inside an INFO
// span (plan_openai, plan_anthropic, plan_openai_step, plan_anthropic_step)
// with session_id, provider, model and capabilities.
//
// The client is immutable; the operations may run concurrently on any
// number of tasks. They are coroutines for the shared runtime whose executor
// must be a strand (see streamed_answer.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/src/error.hpp"
#include "core/src/llm/client.hpp"
#include "core/src/planner/planner.hpp"

namespace korvend::planner {

inline constexpr char kNoCapabilitiesText[] = "No capabilities available.";

boost::asio::awaitable<Result<PlanOutcome>> plan_json(llm::LlmClient client, PlanRequest request,
                                                      Capabilities capabilities);

boost::asio::awaitable<Result<PlannerStep>> plan_step(llm::LlmClient client, StepRequest request,
                                                      Capabilities capabilities);

// Sends even for an empty capability list (with an empty `tools`); opens no
// span.
boost::asio::awaitable<Result<PlannerStep>> plan_step_streaming(llm::LlmClient client,
                                                                StepRequest request,
                                                                Capabilities capabilities,
                                                                PlannerDeltaSink sink);

// The size of the body plan_step_streaming sends for the profile: the
// system prompt, the tools offered and the conversation as the profile's
// wire format writes them, counted by `counter`.
std::uint64_t step_request_tokens(const llm::LlmConfig& config, const StepRequest& request,
                                  Capabilities capabilities, const core::TokenCounter& counter);

// The Planner interface over one client.
class LlmPlanner final : public Planner {
 public:
  explicit LlmPlanner(llm::LlmClient client) : client_(std::move(client)) {}

  const llm::LlmClient& client() const { return client_; }

  boost::asio::awaitable<Result<PlanOutcome>> plan_json(PlanRequest request,
                                                        Capabilities capabilities) const override;
  boost::asio::awaitable<Result<PlannerStep>> plan_step(StepRequest request,
                                                        Capabilities capabilities) const override;
  boost::asio::awaitable<Result<PlannerStep>> plan_step_streaming(
      StepRequest request, Capabilities capabilities, PlannerDeltaSink sink) const override;
  std::uint64_t step_request_tokens(const StepRequest& request, const Capabilities& capabilities,
                                    const core::TokenCounter& counter) const override;
  // Keeps the body it measured: plan_step_streaming sends it when handed
  // back in the request.
  SizedStep size_step(const StepRequest& request, const Capabilities& capabilities,
                      const core::TokenCounter& counter) const override;

 private:
  llm::LlmClient client_;
};

}  // namespace korvend::planner
