// The default request headers of a model profile: its authentication header
// and the API version header every request carries.
#pragma once

#include "base/src/error.hpp"
#include "base/src/net/http_headers.hpp"
#include "core/src/llm/config.hpp"

namespace korvend::llm {

inline constexpr char kAnthropicVersion[] = "2024-10-22";

// "Authorization: Bearer <key>" for mode "bearer", "x-api-key: <key>" for
// "x_api_key" and "x-api-key", nothing for "none" or an empty key; then
// "anthropic-version" whatever the style. Fails for another mode, or for a
// key that cannot be a header value ("failed to parse header value").
Result<net::HttpHeaders> build_auth_headers(const LlmConfig& config);

}  // namespace korvend::llm
