// Token usage as providers report it: the Anthropic-style and OpenAI-style
// "usage" members of answers and stream events, and the usage object of a
// Responses event. Pure functions over JSON values; safe from any thread.
//
// A count is taken only when it is an unsigned integer; any other value
// counts as absent. A usage without any count is reported as none.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "core/src/records/token_usage.hpp"

namespace korvend::llm {

using records::TokenUsage;

// The "usage" member of an Anthropic-style answer or event: input, output,
// cache read and cache creation counts; the total is input + output when
// both are given, else the member's own `total_tokens`.
std::optional<TokenUsage> parse_anthropic_usage(const nlohmann::json& event);

// The "usage" member of an OpenAI-style answer or chunk: prompt,
// completion and total counts, and `prompt_tokens_details.cached_tokens` as
// the cache read count.
std::optional<TokenUsage> parse_openai_usage(const nlohmann::json& event);

// A usage object itself, in either naming (`input_tokens` before
// `prompt_tokens`, `output_tokens` before `completion_tokens`); the total as
// for parse_anthropic_usage; cached tokens from `input_tokens_details`, or
// when that member is absent from `prompt_tokens_details`.
std::optional<TokenUsage> parse_usage_object(const nlohmann::json& usage);

}  // namespace korvend::llm
