// A model profile: which provider to call, in which wire style, with which
// key, model and limits. Plain value; copies are independent.
//
// Profiles read from a JSON object (or an array of the field values in
// declaration order) through the typed JSON reader. `auth_type` is another
// name for `auth_mode`, and `request_timeout` and `timeout` for
// `request_timeout_seconds`; a field given twice, under any of its names, is
// "duplicate field `<canonical name>`". Unknown keys are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/json_record.hpp"

namespace korvend::llm {

struct LlmConfig {
  std::string provider;
  std::string api_style = "anthropic";
  std::string auth_mode = "bearer";
  std::string api_key;
  std::string base_url;
  std::string model;
  double request_timeout_seconds = 120.0;
  uint32_t max_tokens = 4096;
  std::optional<uint64_t> max_turns_override;
  std::optional<bool> parallel_tools;
  std::optional<uint64_t> context_window_tokens;
  std::optional<uint32_t> thinking_budget_tokens;
  std::optional<std::string> reasoning_effort;
};

// The window of a profile without `context_window_tokens`.
inline constexpr uint64_t kDefaultContextWindowTokens = 128000;

// The profile's context window: `context_window_tokens`, else the default.
inline uint64_t context_window_of(const LlmConfig& config) {
  return config.context_window_tokens.value_or(kDefaultContextWindowTokens);
}

// The typed reader's hook for LlmConfig (json::read, json::from_value and
// records that embed a profile).
json::ReadResult<LlmConfig> json_read(json::Tag<LlmConfig>, json::Input& in);

// True when the trimmed style is "openai", ASCII case ignored. Every other
// value means the Anthropic wire style.
bool is_openai_style(std::string_view api_style);

// True when the trimmed provider is "openai_subscription", ASCII case ignored.
bool is_subscription_provider(std::string_view provider);

}  // namespace korvend::llm
