#include "core/src/llm/client.hpp"

#include <chrono>

#include "core/src/llm/auth_headers.hpp"
#include "core/src/llm/profile.hpp"

namespace korvend::llm {

LlmResult<LlmClient> new_llm_client(LlmConfig config, std::shared_ptr<const RequestGate> gate) {
  LlmResult<LlmConfig> prepared = prepare_llm_config(std::move(config));
  if (!prepared) return std::unexpected(std::move(prepared.error()));

  net::HttpClient::Options options;
  // Validation keeps the timeout positive, finite and within nanoseconds;
  // rounding up keeps a tiny limit from becoming zero, which means none.
  options.total_timeout = std::chrono::ceil<std::chrono::nanoseconds>(
      std::chrono::duration<double>(prepared->request_timeout_seconds));
  Result<net::HttpHeaders> headers = build_auth_headers(*prepared);
  if (!headers) return std::unexpected(LlmError::invalid_config(headers.error().message()));
  options.default_headers = std::move(*headers);

  Result<std::shared_ptr<net::HttpClient>> http = net::HttpClient::create(std::move(options));
  if (!http) return std::unexpected(LlmError::http_client_build(http.error().message()));
  LlmClient client{std::move(*prepared), std::move(*http)};
  client.gate = std::move(gate);
  return client;
}

}  // namespace korvend::llm
