// Sending JSON requests to a model provider: up to three attempts with
// short pauses for transient failures (send_with_retries), or a single
// attempt for streamed text answers (send_streaming_request).
//
// Both are coroutines for the shared runtime: each attempt's transfer runs
// on the runtime's blocking pool and the pauses sleep on the runtime's timer,
// so no worker thread waits. Cancelling the awaiting coroutine (for example
// through CancelSignal::until_cancelled) stops the transfer in flight or the
// pause promptly. The client's total time limit applies to each attempt on
// its own, the whole answer body included. Nothing throws out of them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/error.hpp"
#include "base/src/net/http_client.hpp"
#include "core/src/llm/client.hpp"
#include "core/src/tokens/token_counter.hpp"

namespace korvend::llm {

inline constexpr int kMaxAttempts = 3;
inline constexpr size_t kErrorBodyLimit = 800;
inline constexpr std::chrono::seconds kMaxRetryAfter{30};
// How long a request whose caller has a stop on its way (see
// LlmClient::stop_requested) waits for its cancel before it goes out anyway.
inline constexpr std::chrono::seconds kPendingStopWait{1};

// Returns once a stop already sent to the caller has cancelled it, or at
// once when `stop_requested` is empty or says no stop was sent. The cancel
// reaches the caller through its event loop, which may run the caller on
// first; a caller that waits here before a request sends nothing more. The
// wait lasts at most kPendingStopWait, so a caller told to stop by nobody
// who cancels it still goes on.
boost::asio::awaitable<void> await_pending_stop(const std::function<bool()>& stop_requested);

struct SendOptions {
  // Declared so the type is no aggregate: g++ 12 destroys braced aggregates
  // made inside a co_await expression twice.
  SendOptions() = default;

  // The pause before the next attempt; co_returns false when it was
  // cancelled. Unset: the runtime's timer. Tests record the pauses instead.
  std::function<boost::asio::awaitable<bool>(std::chrono::milliseconds)> sleep;
  // When set, the body of a successful answer is handed over chunk by chunk
  // as it arrives instead of being collected in net::HttpResponse::body. It runs
  // on the blocking-pool thread of the transfer; returning false stops
  // reading (the response then has a body_error).
  std::function<bool(std::string_view chunk)> on_chunk;
};

// Sends `request` once with `http` through `gate` (none when null): a
// closed gate keeps it back, and its closing cuts the transfer in flight
// (an answer that came after the closing is not used); either fails at
// once with kCancelled caused by the gate's reason. A cancelled caller gets
// kCancelled caused by "request cancelled". The pass is let go before it
// returns. Every request to a model provider, embeddings included, is sent
// through it.
boost::asio::awaitable<std::expected<net::HttpResponse, net::HttpError>> send_through_gate(
    const RequestGate* gate, const net::HttpClient& http, const net::HttpRequest& request,
    const net::BodyReader* reader = nullptr);

// True for 408, 429, 500, 502, 503, 504 and 529.
bool is_retryable_status(int status);

// The first Retry-After header read as whole seconds (an optional "+",
// digits only), capped at 30 s; nullopt for no header, a date, a fraction,
// a sign "-", a value beyond 64 bits or a value that is not visible ASCII.
std::optional<std::chrono::milliseconds> retry_after_delay(const net::HttpHeaders& headers);

// What LlmClient::on_retry is told before try `next_attempt`: "<what>,
// trying again (<next_attempt> of 3)", `what` being "model request timed out
// after <limit> s", "model request found no connection" or "model answered
// status <status>".
std::string retry_notice(std::string_view what, int next_attempt);

// 250 ms before attempt 2, 500 ms before attempt 3.
std::chrono::milliseconds backoff_delay(int attempt);

// POSTs `body` as JSON to `url`, making up to three attempts (none when it
// does not fit the client's window: request_fits_window's error, as it
// stands): timeouts, connection failures and retryable statuses are tried
// again after Retry-After (when given) or the backoff, each retry logged and
// told to the client's on_retry. Returns the 2xx response, else
// "<label> request failed" (cause: the transport's error) or "<label>
// returned non-success status <status>: <body cut to 800 characters>".
// A cancelled call ends with "<label> request failed" caused by "request
// cancelled" (a racing caller discards it); a request the client's gate
// keeps back or cuts (LlmClient::gate), caused by the gate's reason, and is
// not tried again. It fails at once, unless its client's stop_requested
// says a cancel is on its way: then it waits for that cancel first, as
// await_pending_stop does (whoever closes the gate cancels the runs behind
// it before).
boost::asio::awaitable<Result<net::HttpResponse>> send_with_retries(LlmClient client,
                                                                    std::string url,
                                                                    nlohmann::json body,
                                                                    std::string label,
                                                                    SendOptions options = {});

// A request body already written as compact JSON text.
struct JsonText {
  std::string text;
  // A figure no smaller than the count of `text` by the counter of the
  // client's gate, when its caller measured it already (the agentic loop
  // sizes each step request before it is sent): the size check then counts
  // nothing when it is within the window. None: the check measures it.
  std::optional<std::uint64_t> tokens_at_most{};
};

// The size check of the door every model request passes right before the
// gate (send_with_retries, send_streaming_request, the embeddings): ok when
// the body (its JSON as sent) is within `window` tokens by `counter` (a body
// of no more bytes than the window is, uncounted: no token stands for less
// than a byte), else "model request of <tokens> tokens does not fit the
// context window of <window> tokens (context_window_tokens): " and the
// parts of the body with their counts: "the system prompt takes <a>, the
// tools <b>, the messages <c>" (those the body has: the system prompt is
// `system`, `instructions` or the system messages, the messages `messages`
// or a list `input`), or for an embedding "the input takes <n>". A request
// that fails it is never sent.
Status request_fits_window(const JsonText& body, std::uint64_t window,
                           const core::TokenCounter& counter);

// The counter a client's requests are sized with: its gate's, else the
// default (cl100k_base).
const core::TokenCounter& request_counter(const RequestGate* gate);

// The same with the body's text, sent as it stands on every attempt.
boost::asio::awaitable<Result<net::HttpResponse>> send_with_retries(LlmClient client,
                                                                    std::string url, JsonText body,
                                                                    std::string label,
                                                                    SendOptions options = {});

// One attempt, for streamed text answers (none when it does not fit the
// client's window: request_fits_window's error). "LLM text stream request
// failed" (cause: the transport's error) or "LLM text stream request returned
// non-success status" (cause: the status and URL); the body of a failed
// answer is not quoted.
boost::asio::awaitable<Result<net::HttpResponse>> send_streaming_request(LlmClient client,
                                                                         std::string url,
                                                                         nlohmann::json body,
                                                                         SendOptions options = {});

}  // namespace korvend::llm
