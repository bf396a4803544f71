// Sending JSON requests to a model provider: up to three attempts with
// short pauses for transient failures (send_with_retries), or a single
// attempt for streamed text answers (send_streaming_request).
//
// Both block the calling thread for the whole exchange (the answer's body
// included), so async callers run them on the blocking pool; a CancelToken
// stops the request in flight or the pause between attempts promptly. The
// client's total time limit applies to each attempt on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "core/src/llm/cancel_token.hpp"
#include "core/src/llm/client.hpp"
#include "core/src/llm/http_client.hpp"

namespace korvend::llm {

inline constexpr int kMaxAttempts = 3;
inline constexpr size_t kErrorBodyLimit = 800;
inline constexpr std::chrono::seconds kMaxRetryAfter{30};

struct SendOptions {
  const CancelToken* cancel = nullptr;
  // The pause before the next attempt; returns false when it was cancelled.
  // Unset: waits on `cancel` (or simply sleeps). Tests record the pauses.
  std::function<bool(std::chrono::milliseconds)> sleep;
  // When set, the body of a successful answer is handed over chunk by chunk
  // as it arrives instead of being collected in HttpResponse::body;
  // returning false stops reading (the response then has a body_error).
  std::function<bool(std::string_view chunk)> on_chunk;
};

// True for 408, 429, 500, 502, 503, 504 and 529.
bool is_retryable_status(int status);

// The first Retry-After header read as whole seconds (an optional "+",
// digits only), capped at 30 s; nullopt for no header, a date, a fraction,
// a sign "-", a value beyond 64 bits or a value that is not visible ASCII.
std::optional<std::chrono::milliseconds> retry_after_delay(const HttpHeaders& headers);

// 250 ms before attempt 2, 500 ms before attempt 3.
std::chrono::milliseconds backoff_delay(int attempt);

// POSTs `body` as JSON to `url`, making up to three attempts: timeouts,
// connection failures and retryable statuses are tried again after
// Retry-After (when given) or the backoff. Returns the 2xx response, else
// "<label> request failed" (cause: the transport's error) or "<label>
// returned non-success status <status>: <body cut to 800 characters>".
Result<HttpResponse> send_with_retries(const LlmClient& client, std::string_view url,
                                       const nlohmann::json& body, std::string_view label,
                                       const SendOptions& options = {});

// One attempt, for streamed text answers. "LLM text stream request failed"
// (cause: the transport's error) or "LLM text stream request returned
// non-success status" (cause: the status and URL); the body of a failed
// answer is not quoted.
Result<HttpResponse> send_streaming_request(const LlmClient& client, std::string_view url,
                                            const nlohmann::json& body,
                                            const SendOptions& options = {});

}  // namespace korvend::llm
