/*
 * Finds a named profile in the settings, converts it to an LlmConfig and makes it ready for use.
 * load_llm_profile passes the converted value to prepare_llm_config, which applies the presets,
 * then the subscription login, then validation, and stops at the first failure. The order matters:
 * a preset may supply a field, such as the subscription's model, that validation would otherwise
 * reject as empty.
 */
#include "core/src/llm/profile.hpp"

#include <array>
#include <cmath>
#include <string>

#include "base/src/ascii_case.hpp"
#include "base/src/json_record.hpp"
#include "base/src/text.hpp"
#include "core/src/llm/subscription_login.hpp"

namespace korvend::llm {

namespace {

// Providers whose Anthropic-style endpoints want the key in "x-api-key".
constexpr std::array<std::string_view, 6> kXApiKeyProviders = {
    "kimi", "minimax", "minimax_cn", "deepseek", "glm", "xiaomi_mimo"};

bool contains(const auto& list, std::string_view value) {
  for (std::string_view item : list) {
    if (item == value) return true;
  }
  return false;
}

// The whole seconds a std::chrono::nanoseconds (signed 64 bits) can hold.
constexpr double kMaxTimeoutSeconds = 9223372036.0;

}  // namespace

void apply_provider_presets(LlmConfig& config) {
  // A normalised copy for the comparisons only, so " MiniMax " matches "minimax" while
  // config.provider keeps its spelling.
  std::string p = text::ascii_lowercase(text::trim(config.provider));
  if (p == "openai_subscription") {
    config.api_style = "openai";
    config.auth_mode = "bearer";
    if (text::trim(config.model).empty()) config.model = "gpt-5.5";
  }
  // Any mode except "none" is overwritten here, "bearer" included; "none" survives so that a
  // profile without authentication stays that way.
  if (contains(kXApiKeyProviders, p) && !is_openai_style(config.api_style) &&
      !text::equals_ignore_ascii_case(text::trim(config.auth_mode), "none")) {
    config.auth_mode = "x_api_key";
  }
  if ((p == "minimax" || p == "minimax_cn") && !is_openai_style(config.api_style) &&
      text::equals_ignore_ascii_case(text::trim(config.model), "MiniMax-M3")) {
    config.model = "MiniMax-M2.7";
  }
}

Status validate_llm_config(const LlmConfig& config) {
  std::string_view style = text::trim(config.api_style);
  if (!text::equals_ignore_ascii_case(style, "anthropic") &&
      !text::equals_ignore_ascii_case(style, "openai")) {
    return fail("api_style must be anthropic or openai");
  }
  // Only the copy is normalised: " Bearer " passes and stays in the config as written.
  std::string mode = text::ascii_lowercase(text::trim(config.auth_mode));
  if (mode != "bearer" && mode != "x_api_key" && mode != "x-api-key" && mode != "none") {
    return fail("auth_mode must be bearer, x_api_key, x-api-key, or none");
  }
  if (text::trim(config.provider).empty()) return fail("provider is required");
  if (text::trim(config.base_url).empty()) return fail("base_url is required");
  if (text::trim(config.model).empty()) return fail("model is required");
  // NaN compares false and lands here too.
  if (!(config.request_timeout_seconds > 0.0)) {
    return fail("request_timeout_seconds must be positive");
  }
  // 9223372036 seconds still pass; 9223372037 would overflow a signed 64-bit count of nanoseconds.
  if (!std::isfinite(config.request_timeout_seconds) ||
      config.request_timeout_seconds > kMaxTimeoutSeconds) {
    return fail("request_timeout_seconds is too large");
  }
  if (config.max_tokens == 0) return fail("max_tokens must be positive");
  return {};
}

LlmResult<LlmConfig> prepare_llm_config(LlmConfig config) {
  apply_provider_presets(config);
  if (Status login = apply_subscription_login(config); !login) {
    return std::unexpected(LlmError::invalid_config(login.error().message()));
  }
  // Runs last so that it judges the values the earlier steps left, not those in the settings.
  if (Status valid = validate_llm_config(config); !valid) {
    return std::unexpected(LlmError::invalid_config(valid.error().message()));
  }
  return config;
}

LlmResult<LlmConfig> load_llm_profile(const nlohmann::json& settings, std::string_view name) {
  // Points into `settings`, and stays null when any level is absent or the outer ones are not
  // objects; each case gives the same "profile is missing" error.
  const nlohmann::json* profile = nullptr;
  if (settings.is_object()) {
    auto llm = settings.find("llm");
    if (llm != settings.end() && llm->is_object()) {
      auto found = llm->find(std::string(name));
      if (found != llm->end()) profile = &*found;
    }
  }
  if (profile == nullptr) {
    return std::unexpected(
        LlmError::invalid_config(fmt::format("llm.{} profile is missing", name)));
  }
  // A profile that exists but does not convert is a parse error, unlike a missing or invalid one,
  // which is an invalid_config error.
  json::ReadResult<LlmConfig> config = json::from_value<LlmConfig>(*profile);
  if (!config) return std::unexpected(LlmError::parse(config.error().text()));
  return prepare_llm_config(std::move(*config));
}

}  // namespace korvend::llm
