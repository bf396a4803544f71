// A ready model client: a validated profile and one shared HTTP client that
// carries the profile's time limit and authentication headers. Copies share
// the HTTP client (and so its connection pool).
#pragma once

#include <memory>

#include "core/src/llm/config.hpp"

namespace korvend::llm {

class HttpClient;  // the outbound transport, shared by copies

struct LlmClient {
  LlmConfig config;
  std::shared_ptr<HttpClient> http;
};

}  // namespace korvend::llm
