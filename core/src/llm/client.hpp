// A ready model client: a validated profile and one shared HTTP client that
// carries the profile's time limit and authentication headers. Copies share
// the HTTP client (and so its connection pool); the profile is a plain value
// each copy owns.
#pragma once

#include <memory>

#include "base/src/net/http_client.hpp"
#include "core/src/llm/config.hpp"
#include "core/src/llm/llm_error.hpp"

namespace korvend::llm {

struct LlmClient {
  LlmConfig config;
  std::shared_ptr<net::HttpClient> http;
};

// Applies presets, the subscription login and validation (again: they are
// idempotent), then builds the HTTP client: the total time limit from
// `request_timeout_seconds`, the default headers of build_auth_headers, no
// proxy.
LlmResult<LlmClient> new_llm_client(LlmConfig config);

}  // namespace korvend::llm
