// The subscription login: for the provider "openai_subscription" the key,
// wire style, auth mode and endpoint of a profile come from a login file
// that another program keeps up to date. The file is read afresh on every
// call; nothing is cached or written back. Safe from any thread (the
// environment is read, never written).
#pragma once

#include <filesystem>
#include <string>

#include "base/src/error.hpp"
#include "core/src/llm/config.hpp"

namespace korvend::llm {

// Path of the subscription Responses endpoint below its host.
inline constexpr char kSubscriptionEndpointPath[] = "/backend-api/codex/responses";
// Names the scheme and host (and port) of the subscription endpoint; tests
// point it at a local server. Blank or unset means the provider's own host.
inline constexpr char kSubscriptionBaseUrlEnv[] = "KORVEND_OPENAI_SUBSCRIPTION_BASE_URL";
inline constexpr char kDefaultSubscriptionBaseUrl[] = "https://chatgpt.com";
// The login file's path, settled by start-up.
inline constexpr char kSubscriptionAuthPathEnv[] = "QZ_OPENAI_SUBSCRIPTION_AUTH_PATH";

// The full URL of the subscription Responses endpoint.
std::string subscription_endpoint_url();

// `QZ_OPENAI_SUBSCRIPTION_AUTH_PATH` when set and not blank (used untrimmed),
// else $HOME/.korvend/auth/openai_subscription.json, else the relative
// "openai_subscription.json".
std::filesystem::path subscription_login_path();

// For the subscription provider: reads the login file and sets `api_key`
// (the trimmed token), `api_style` "openai", `auth_mode` "bearer" and
// `base_url` (the subscription endpoint). Other providers are left alone.
// Errors carry the user-facing message alone (no causes).
Status apply_subscription_login(LlmConfig& config);

}  // namespace korvend::llm
