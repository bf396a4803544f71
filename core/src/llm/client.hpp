// A ready model client: a validated profile and one shared HTTP client that
// carries the profile's time limit and authentication headers. Copies share
// the HTTP client (and so its connection pool); the profile is a plain value
// each copy owns.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/src/net/http_client.hpp"
#include "core/src/llm/config.hpp"
#include "core/src/llm/llm_error.hpp"
#include "core/src/llm/request_gate.hpp"

namespace korvend::llm {

struct LlmClient {
  LlmConfig config;
  std::shared_ptr<net::HttpClient> http;
  // Told, on the task of the call, before each request of this client is
  // tried again: "model request timed out after 120 s, trying again (2 of
  // 3)" (transport.hpp). A caller that shows a run's progress sets it on its
  // own copy; empty: nobody is told.
  std::function<void(std::string_view notice)> on_retry{};
  // Asked, on the task of the call, before each request of this client is
  // sent: true when the caller's cancel has been sent from another thread
  // and is on its way through the caller's event loop. The request then
  // waits for that cancel (up to kPendingStopWait) instead of going out, so a
  // cancelled run asks the model nothing more. Empty: never.
  std::function<bool()> stop_requested{};
  // The gate each request of this client passes right before it leaves
  // (request_gate.hpp): a closed gate refuses it with its reason, and its
  // closing cuts the request in flight; either fails at once, unless
  // stop_requested says the caller's cancel is on its way. Null: no gate.
  std::shared_ptr<const RequestGate> gate{};
};

// Applies presets, the subscription login and validation (again: they are
// idempotent), then builds the HTTP client: the total time limit from
// `request_timeout_seconds`, the default headers of build_auth_headers, no
// proxy. Every request of the client passes `gate` (none when null).
LlmResult<LlmClient> new_llm_client(LlmConfig config, std::shared_ptr<const RequestGate> gate);

}  // namespace korvend::llm
