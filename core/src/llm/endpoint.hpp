// Endpoint URLs of the provider wire styles, joined to a profile's base URL
// without any other normalisation. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/src/llm/config.hpp"

namespace korvend::llm {

// The base without its trailing "/"s, one "/", the path without its leading
// "/"s.
std::string join_endpoint(std::string_view base, std::string_view path);

// The Anthropic-style messages endpoint: ".../v1/messages", adding "/v1"
// unless the base already ends with it.
std::string anthropic_messages_url(std::string_view base);

// The OpenAI-style chat endpoint of a profile: base + "/chat/completions",
// or for the subscription provider the base itself (the subscription login
// has set it to the Responses endpoint).
std::string openai_chat_url(const LlmConfig& config);

}  // namespace korvend::llm
