// The Anthropic wire style of the planner: request bodies, the conversation
// as `messages`, the thinking budget, the answer readers, and the folding of
// a streamed answer event by event into one answer object.
//
// Pure functions over caller-owned values (the stream fold calls the sink
// synchronously); safe from any thread. Bodies are dynamic JSON values, so
// they are written with their keys sorted.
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

// Block indexes of a streamed answer at or above this are ignored, so a
// hostile stream cannot make the block list grow without bound.
inline constexpr std::size_t kMaxStreamBlocks = 1024;

// The conversation as `messages`: tool results join the user message before
// them, system messages are left out (they travel in `system`), and the last
// message is marked for prompt caching.
nlohmann::json anthropic_messages(const std::vector<chat::SessionMessage>& messages);

// For style "anthropic" (ASCII case ignored, not trimmed): adds
// {"type":"enabled","budget_tokens": b} as `thinking` (b the profile's
// budget, 4096 when unset; nothing when 0) and raises `max_tokens` to at
// least b + 1024.
void apply_thinking_budget(const llm::LlmConfig& config, nlohmann::json& body);

// The system prompt followed by the text of every system message, joined
// with "\n\n".
std::string anthropic_step_system_text(std::string_view system_prompt,
                                       const std::vector<chat::SessionMessage>& messages);

// The JSON-plan request: model, max_tokens, system, one user message, tools.
nlohmann::json anthropic_plan_body(const llm::LlmConfig& config, std::string_view system_prompt,
                                   std::string_view user_prompt, nlohmann::json tools);

// The step request (with "stream": true when `stream`), thinking budget
// applied.
nlohmann::json anthropic_step_body(const llm::LlmConfig& config, std::string_view system_text,
                                   const std::vector<chat::SessionMessage>& messages,
                                   nlohmann::json tools, bool stream);

// One "tool_use" block as a plan; "tool_use block missing name".
Result<ToolPlan> parse_anthropic_tool_use(const nlohmann::json& block, const ToolNameMap& names);

// A whole answer as a step: tool calls, the last non-empty text, thinking
// blocks, stop reason and usage.
Result<PlannerStep> parse_anthropic_step(const nlohmann::json& answer, const ToolNameMap& names);

// The answer of the JSON-plan request: the first tool_use block, or the
// first text block read as a tool plan, decides.
Result<PlanOutcome> parse_anthropic_plan_answer(const nlohmann::json& answer,
                                                const ToolNameMap& names);

// What a streamed answer has delivered so far.
struct AnthropicStreamState {
  std::string text;
  // Content blocks by index; null where none has started. A tool_use block
  // keeps its argument text under "_partial_json" while it streams.
  std::vector<nlohmann::json> blocks;
  // Every usage report of the stream (message_start's nested one included)
  // folded together.
  std::optional<records::TokenUsage> usage;
};

// Folds one event into the state and hands its delta, if any, to the sink
// (which may be empty).
void apply_anthropic_stream_event(const nlohmann::json& event, AnthropicStreamState& state,
                                  const PlannerDeltaSink& sink);

// The answer object the state stands for: thinking blocks, then one text
// block, then the tool_use blocks with their inputs parsed, then the usage.
nlohmann::json rebuild_anthropic_answer(const AnthropicStreamState& state);

}  // namespace korvend::planner
