#include "core/src/llm/transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/text.hpp"
#include "core/src/llm/error_body.hpp"
#include "core/src/llm/http_status.hpp"

namespace korvend::llm {

namespace {

Error cancelled_error(std::string_view label) {
  return Error(fmt::format("{} request failed", label), Error("request cancelled"));
}

bool pause(const SendOptions& options, std::chrono::milliseconds delay) {
  if (options.sleep) return options.sleep(delay);
  if (options.cancel != nullptr) return options.cancel->wait_for(delay);
  std::this_thread::sleep_for(delay);
  return true;
}

// Streams the body of 2xx answers to the caller's sink; failed answers are
// always collected, so their body can be quoted.
std::optional<BodyReader> reader_for(const SendOptions& options) {
  if (!options.on_chunk) return std::nullopt;
  return BodyReader{[](int status, const HttpHeaders&) { return status >= 200 && status <= 299; },
                    options.on_chunk};
}

std::expected<HttpResponse, HttpError> send_json(const LlmClient& client, std::string_view url,
                                                 const nlohmann::json& body,
                                                 const SendOptions& options) {
  if (!client.http) {
    return std::unexpected(
        HttpError{TransportFailure::kOther, Error("the model client has no HTTP client")});
  }
  HttpRequest request = client_post(url);
  set_json_body(request, body);
  std::optional<BodyReader> reader = reader_for(options);
  return client.http->send(request, options.cancel, reader ? &*reader : nullptr);
}

}  // namespace

bool is_retryable_status(int status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
    case 529:
      return true;
    default:
      return false;
  }
}

std::optional<std::chrono::milliseconds> retry_after_delay(const HttpHeaders& headers) {
  std::optional<std::string_view> value = find_header(headers, "retry-after");
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (!((c >= 0x20 && c < 0x7f) || c == '\t')) return std::nullopt;
  }
  std::string_view digits = text::trim(*value);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t seconds = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (seconds > (UINT64_MAX - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  uint64_t capped = std::min<uint64_t>(seconds, kMaxRetryAfter.count());
  return std::chrono::seconds(capped);
}

std::chrono::milliseconds backoff_delay(int attempt) {
  return std::chrono::milliseconds(250LL << (attempt - 1));
}

Result<HttpResponse> send_with_retries(const LlmClient& client, std::string_view url,
                                       const nlohmann::json& body, std::string_view label,
                                       const SendOptions& options) {
  for (int attempt = 1;; ++attempt) {
    std::expected<HttpResponse, HttpError> sent = send_json(client, url, body, options);
    if (!sent) {
      const HttpError& failure = sent.error();
      if (failure.kind == TransportFailure::kCancelled)
        return std::unexpected(cancelled_error(label));
      bool transient =
          failure.kind == TransportFailure::kTimeout || failure.kind == TransportFailure::kConnect;
      if (transient && attempt < kMaxAttempts) {
        if (!pause(options, backoff_delay(attempt))) return std::unexpected(cancelled_error(label));
        continue;
      }
      return std::unexpected(Error(fmt::format("{} request failed", label), failure.error));
    }
    HttpResponse& response = *sent;
    if (response.is_success()) return std::move(response);

    bool retryable = is_retryable_status(response.status);
    // Decided per attempt: a Retry-After never carries over to a later one.
    std::optional<std::chrono::milliseconds> retry_after = retry_after_delay(response.headers);
    std::string text = read_body_text(response);
    if (retryable && attempt < kMaxAttempts) {
      if (!pause(options, retry_after.value_or(backoff_delay(attempt)))) {
        return std::unexpected(cancelled_error(label));
      }
      continue;
    }
    return failf("{} returned non-success status {}: {}", label, status_text(response.status),
                 truncate_error_body(text, kErrorBodyLimit));
  }
}

Result<HttpResponse> send_streaming_request(const LlmClient& client, std::string_view url,
                                            const nlohmann::json& body,
                                            const SendOptions& options) {
  std::expected<HttpResponse, HttpError> sent = send_json(client, url, body, options);
  if (!sent) {
    return std::unexpected(Error("LLM text stream request failed", std::move(sent.error().error)));
  }
  if (!sent->is_success()) {
    return std::unexpected(
        Error("LLM text stream request returned non-success status",
              Error(fmt::format("HTTP status {} for url ({})", status_text(sent->status), url))));
  }
  return std::move(*sent);
}

}  // namespace korvend::llm
