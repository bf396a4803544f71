// Turning a profile as written in settings.json into one the model layer can
// use: provider presets, the subscription login and validation. Plain
// functions on caller-owned values; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/src/error.hpp"
#include "core/src/llm/config.hpp"
#include "core/src/llm/llm_error.hpp"

namespace korvend::llm {

// Rewrites style, auth mode and model for providers that need it. Never
// touches `provider` or `base_url`; applying it twice changes nothing more.
void apply_provider_presets(LlmConfig& config);

// The first rule the profile breaks, as its message ("api_style must be
// anthropic or openai", ...). A timeout too large to be a duration in
// nanoseconds, or infinite, is "request_timeout_seconds is too large".
Status validate_llm_config(const LlmConfig& config);

// The three normalising steps every profile passes before use: presets, the
// subscription login, validation. Idempotent.
LlmResult<LlmConfig> prepare_llm_config(LlmConfig config);

// Reads settings["llm"][name], then prepares it. Builds no HTTP client.
LlmResult<LlmConfig> load_llm_profile(const nlohmann::json& settings, std::string_view name);

}  // namespace korvend::llm
