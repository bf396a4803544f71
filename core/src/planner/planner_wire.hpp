// The planner's requests in one provider wire format: the tool definitions,
// the JSON-plan and step request bodies, sending a request and reading its
// answer (whole or streamed), and the answer readers. planner_wire_for picks
// the format of a profile once (by llm::wire_style); the provider planner
// then speaks through it.
//
// The formats are stateless objects that live for the whole program; safe
// from any thread. The coroutines follow the rules of streamed_answer.hpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/llm/client.hpp"
#include "core/src/llm/config.hpp"
#include "core/src/llm/transport.hpp"
#include "core/src/planner/planner.hpp"
#include "core/src/planner/tool_names.hpp"
#include "core/src/records/session_message.hpp"

namespace korvend::planner {

class PlannerWire {
 public:
  virtual ~PlannerWire() = default;

  // The names of the log spans of plan_json and plan_step.
  virtual std::string_view plan_span_name() const = 0;
  virtual std::string_view step_span_name() const = 0;

  virtual nlohmann::json tool_specs(const Capabilities& capabilities,
                                    const ToolNameMap& names) const = 0;

  // The JSON-plan request.
  virtual nlohmann::json plan_body(const llm::LlmConfig& config, std::string_view system_prompt,
                                   std::string_view user_prompt, nlohmann::json tools) const = 0;

  // The step request over the conversation ("stream": true when `stream`).
  virtual nlohmann::json step_body(const llm::LlmConfig& config, std::string_view system_prompt,
                                   const std::vector<chat::SessionMessage>& messages,
                                   nlohmann::json tools, bool stream) const = 0;

  // The streamed step request as the text send_streamed sends: step_body's
  // value with "stream": true, written compactly. A format may write it
  // straight from the conversation instead of building the value first.
  virtual llm::JsonText streamed_step_body(const llm::LlmConfig& config,
                                           std::string_view system_prompt,
                                           const std::vector<chat::SessionMessage>& messages,
                                           nlohmann::json tools) const;

  // Sends a request whose answer is read whole (an answer the endpoint can
  // only stream is collected into one answer).
  virtual boost::asio::awaitable<Result<nlohmann::json>> send(const llm::LlmClient& client,
                                                              nlohmann::json body) const = 0;

  // Sends a streamed request, handing its deltas to `sink`, and rebuilds
  // the whole answer from its events.
  virtual boost::asio::awaitable<Result<nlohmann::json>> send_streamed(
      const llm::LlmClient& client, llm::JsonText body, PlannerDeltaSink sink) const = 0;

  virtual Result<PlanOutcome> parse_plan_answer(const nlohmann::json& answer,
                                                const ToolNameMap& names) const = 0;
  virtual Result<PlannerStep> parse_step(const nlohmann::json& answer,
                                         const ToolNameMap& names) const = 0;
};

const PlannerWire& planner_wire_for(const llm::LlmConfig& config);

}  // namespace korvend::planner
