// The OpenAI wire style of the planner: chat-completion request bodies, the
// conversation as `messages`, the reasoning effort, the answer readers, and
// the folding of a streamed answer (chat-completion chunks and the
// Responses events of the subscription endpoint) into one chat-completion
// answer.
//
// Pure functions over caller-owned values (the delta hand-on calls the sink
// synchronously); safe from any thread. Bodies are dynamic JSON values,
// written with their keys sorted.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/llm/config.hpp"
#include "core/src/planner/planner.hpp"
#include "core/src/planner/tool_names.hpp"
#include "core/src/records/session_message.hpp"

namespace korvend::planner {

// Streamed tool-call indexes at or above this are ignored, so a hostile
// stream cannot make the call list grow without bound.
inline constexpr std::size_t kMaxStreamToolCalls = 1024;

// The id given to a Responses call whose item names none.
inline constexpr char kSubscriptionCallId[] = "call_openai_subscription";

// The conversation as chat messages: one system message holding every system
// text, then user, assistant and tool messages (tool messages without a call
// id are dropped; tool-use blocks become `tool_calls`).
nlohmann::json openai_messages(const std::vector<chat::SessionMessage>& messages);

// The JSON-plan request: system and user message, tools, "tool_choice":
// "auto"; for the subscription provider "stream": true and no `max_tokens`.
nlohmann::json openai_plan_body(const llm::LlmConfig& config, std::string_view system_prompt,
                                std::string_view user_prompt, nlohmann::json tools);

// The step request: openai_messages with the system prompt merged into (or
// put before) the first message, tools, "tool_choice": "auto",
// `parallel_tool_calls`, for style "openai" (ASCII case ignored, not
// trimmed) and a non-blank reasoning effort {"type":"enabled",
// "reasoning_effort": effort} as `thinking`; "stream": true when `stream` or
// for the subscription provider, which also gets no `max_tokens`.
nlohmann::json openai_step_body(const llm::LlmConfig& config, std::string_view system_prompt,
                                const std::vector<chat::SessionMessage>& messages,
                                nlohmann::json tools, bool stream);
// The same request as compact JSON text (keys sorted, as the JSON writer
// writes the value), written straight from the conversation.
std::string openai_step_body_text(const llm::LlmConfig& config, std::string_view system_prompt,
                                  const std::vector<chat::SessionMessage>& messages,
                                  const nlohmann::json& tools, bool stream);

// One entry of a message's "tool_calls" as a plan.
Result<ToolPlan> parse_openai_tool_call(const nlohmann::json& call, const ToolNameMap& names);

// A chat-completion answer (decoded or rebuilt from a stream) as a step.
Result<PlannerStep> parse_openai_step(const nlohmann::json& answer, const ToolNameMap& names);

// The answer of the JSON-plan request: the first native tool call, else the
// text content read as a tool plan, else no plan.
Result<PlanOutcome> parse_openai_plan_answer(const nlohmann::json& answer,
                                             const ToolNameMap& names);

// What a streamed answer has delivered so far.
struct OpenAiStreamState {
  std::string text;
  std::string reasoning;
  // {"id","type","function":{"name","arguments"}} in index order.
  std::vector<nlohmann::json> tool_calls;
  std::optional<nlohmann::json> usage;  // the latest usage object
  std::optional<std::string> finish_reason;
};

// Folds one stream event (chat chunk or Responses event) into the state.
void accumulate_openai_stream_chunk(const nlohmann::json& event, OpenAiStreamState& state);

// Folds one Responses output item into the gathered calls: a function_call
// with a name adds a call, or updates the call of the same id.
void merge_responses_function_call(const nlohmann::json& item,
                                   std::vector<nlohmann::json>& tool_calls);

// Hands the deltas of one event to the sink; `tool_calls` already include
// the event.
void emit_openai_stream_deltas(const nlohmann::json& event,
                               const std::vector<nlohmann::json>& tool_calls,
                               const PlannerDeltaSink& sink);

// The chat-completion answer the state stands for:
// {"choices":[{"message": m, "finish_reason": f}], "usage": u}. A Responses
// usage object is given the chat-completion names, so the answer reads like
// any other.
nlohmann::json rebuild_openai_answer(const OpenAiStreamState& state);

}  // namespace korvend::planner
