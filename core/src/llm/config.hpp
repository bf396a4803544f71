// A model profile: which provider to call, in which wire style, with which
// key, model and limits. Plain value; copies are independent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace korvend::llm
