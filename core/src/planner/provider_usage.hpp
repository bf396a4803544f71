// Token usage as providers report it, for the planner's answer readers:
// Anthropic-style and OpenAI-style "usage" members and the usage object of
// a Responses event. A count is taken only when it is an unsigned integer;
// a usage without any count is none. Pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "core/src/records/token_usage.hpp"

namespace korvend::planner {

// The "usage" member of an Anthropic-style answer or event: input, output,
// cache read and cache creation counts; the total is input + output when
// both are given, else the member's own `total_tokens`.
std::optional<records::TokenUsage> parse_anthropic_usage(const nlohmann::json& event);

// The "usage" member of an OpenAI-style answer or chunk: prompt, completion
// and total counts, `prompt_tokens_details.cached_tokens` as cache read.
std::optional<records::TokenUsage> parse_openai_usage(const nlohmann::json& event);

// A usage object itself in either naming (`input_tokens` before
// `prompt_tokens`, `output_tokens` before `completion_tokens`); the total as
// for parse_anthropic_usage; cached tokens from `input_tokens_details`, else
// `prompt_tokens_details`.
std::optional<records::TokenUsage> parse_usage_object(const nlohmann::json& usage);

}  // namespace korvend::planner
