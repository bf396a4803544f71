#include "core/src/llm/transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>
#include <vector>

#include "base/src/json_reader.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/log.hpp"
#include "base/src/net/async_send.hpp"
#include "base/src/net/error_body.hpp"
#include "base/src/net/http_status.hpp"
#include "base/src/text.hpp"

namespace korvend::llm {

namespace asio = boost::asio;

namespace {

constexpr char kTransportLogTarget[] = "korvend_core::llm";

using Sent = std::expected<net::HttpResponse, net::HttpError>;

Error cancelled_error(std::string_view label) {
  return Error(fmt::format("{} request failed", label), Error("request cancelled"));
}

// Whether the awaiting coroutine has been asked to stop. Checked before each
// wait, so no wait starts after a cancellation (Asio would throw there).
asio::awaitable<bool> is_cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// A request a gate kept back or cut, with the gate's reason.
net::HttpError gate_stop(std::string reason) {
  return net::HttpError{net::TransportFailure::kCancelled, Error(std::move(reason))};
}

// Streams the body of 2xx answers to the caller's sink; failed answers are
// always collected, so their body can be quoted.
std::optional<net::BodyReader> reader_for(const SendOptions& options) {
  if (!options.on_chunk) return std::nullopt;
  return net::BodyReader{
      [](int status, const net::HttpHeaders&) { return status >= 200 && status <= 299; },
      options.on_chunk};
}

// The transfer, its outcome kept in `sent`.
asio::awaitable<void> send_into(const net::HttpClient& http, const net::HttpRequest& request,
                                const net::BodyReader* reader, std::optional<Sent>& sent) {
  sent = co_await net::send_async(http, request, reader);
}

// What send_through_gate got, and whether the gate kept the request back
// or cut it (rather than its caller's cancel or the transfer ending it).
struct Gated {
  Sent sent;
  bool stopped_by_gate = false;
};

asio::awaitable<Gated> send_gated(const RequestGate* gate, const net::HttpClient& http,
                                  const net::HttpRequest& request, const net::BodyReader* reader) {
  if (gate == nullptr) {
    Sent sent = co_await net::send_async(http, request, reader);
    co_return Gated{std::move(sent)};
  }
  // Checked right before the request leaves: a closed gate keeps it back,
  // and its closing cuts it in flight. An answer that came after the
  // closing is not used either.
  std::expected<RequestGate::Pass, std::string> pass = gate->enter();
  if (!pass) co_return Gated{std::unexpected(gate_stop(std::move(pass.error()))), true};
  std::optional<Sent> sent;
  try {
    co_await pass->run_until_cut(send_into(http, request, reader, sent));
  } catch (const std::exception&) {
    // A cancellation, the caller's or the gate's, ended the transfer:
    // nothing of it is used (no answer is kept in `sent`).
  }
  if (pass->cut().is_cancelled()) co_return Gated{std::unexpected(gate_stop(pass->reason())), true};
  if (!sent) {
    co_return Gated{std::unexpected(
        net::HttpError{net::TransportFailure::kCancelled, Error("request cancelled")})};
  }
  co_return Gated{std::move(*sent)};
}

asio::awaitable<Sent> perform(const LlmClient& client, const std::string& url, const JsonText& body,
                              const SendOptions& options) {
  if (!client.http) {
    co_return std::unexpected(net::HttpError{net::TransportFailure::kOther,
                                             Error("the model client has no HTTP client")});
  }
  net::HttpRequest request = net::client_post(url);
  net::set_json_body_text(request, body.text);
  std::optional<net::BodyReader> reader = reader_for(options);
  Gated gated =
      co_await send_gated(client.gate.get(), *client.http, request, reader ? &*reader : nullptr);
  // The pass went with the transfer: the closer waits for transfers, not
  // for callers. A caller whose cancel is on its way (the closer of the
  // gate cancels the runs behind it before it closes) waits for it, so that
  // it ends as a cancelled caller rather than as one whose model failed;
  // any other caller fails at once.
  if (gated.stopped_by_gate) co_await await_pending_stop(client.stop_requested);
  co_return std::move(gated.sent);
}

// " (N tries)" after a failure that was tried more than once; nothing
// after a single try.
std::string tries_note(int tries) {
  return tries > 1 ? fmt::format(" ({} tries)", tries) : std::string();
}

// What a transfer that got no answer ran into: a time-out says after how
// long, a failure that was tried again how many tries, above the transfer's
// own error.
Error transport_cause(const LlmClient& client, const net::HttpError& failure, int tries) {
  if (failure.kind == net::TransportFailure::kTimeout && client.http) {
    std::chrono::nanoseconds limit = client.http->options().total_timeout;
    std::string after =
        limit.count() > 0 ? fmt::format(" after {} s", std::chrono::duration<double>(limit).count())
                          : std::string();
    return Error(fmt::format("timed out{}{}", after, tries_note(tries)), failure.error);
  }
  if (tries > 1) return Error(fmt::format("no connection{}", tries_note(tries)), failure.error);
  return failure.error;
}

// One warning per try that is tried again, so the log shows a provider
// that fails before the call's last error does; the client's caller is told
// too (`what` went wrong, without the try count).
void report_retry(const LlmClient& client, std::string_view label, int attempt,
                  std::string_view cause, std::string_view what, std::chrono::milliseconds delay) {
  log::warn(kTransportLogTarget, fmt::format("{} call failed; trying again", label),
            {{"attempt", attempt},
             {"max_attempts", kMaxAttempts},
             {"cause", cause},
             {"retry_in_ms", static_cast<int64_t>(delay.count())}});
  if (client.on_retry) client.on_retry(retry_notice(what, attempt + 1));
}

// What a transfer that got no answer ran into, for the retry notice.
std::string unanswered_text(const LlmClient& client, const net::HttpError& failure) {
  if (failure.kind == net::TransportFailure::kTimeout && client.http) {
    std::chrono::nanoseconds limit = client.http->options().total_timeout;
    if (limit.count() > 0) {
      return fmt::format("model request timed out after {} s",
                         std::chrono::duration<double>(limit).count());
    }
    return "model request timed out";
  }
  return "model request found no connection";
}

asio::awaitable<bool> pause(const SendOptions& options, std::chrono::milliseconds delay) {
  if (co_await is_cancelled()) co_return false;
  if (options.sleep) co_return co_await options.sleep(delay);
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// The count of one part of a request body, as the body carries it.
std::uint64_t part_tokens(const nlohmann::json& part, const core::TokenCounter& counter) {
  if (part.is_string()) return counter.count_tokens(part.get_ref<const std::string&>());
  return counter.count_tokens(json::compact(part));
}

bool is_system_message(const nlohmann::json& message) {
  if (!message.is_object()) return false;
  auto role = message.find("role");
  return role != message.end() && (*role == "system" || *role == "developer");
}

// "the system prompt takes <a>, the tools <b>, the messages <c>" for the
// parts `body` has; measured only once a request is refused.
std::string window_parts(const std::string& text, std::uint64_t tokens,
                         const core::TokenCounter& counter) {
  json::ReadResult<nlohmann::json> read = json::parse(text);
  if (!read || !read->is_object()) return fmt::format("the body takes {}", tokens);
  const nlohmann::json& body = *read;
  std::vector<std::pair<std::string, std::uint64_t>> parts;
  auto messages = body.find("messages");
  auto input = body.find("input");
  if (input != body.end() && !input->is_array() && messages == body.end()) {
    // An embedding: the text to embed.
    return fmt::format("the input takes {}", part_tokens(*input, counter));
  }
  std::uint64_t system = 0;
  bool has_system = false;
  for (const char* key : {"system", "instructions"}) {
    if (auto found = body.find(key); found != body.end()) {
      system += part_tokens(*found, counter);
      has_system = true;
    }
  }
  nlohmann::json conversation = nlohmann::json::array();
  const nlohmann::json* listed = messages != body.end() ? &*messages
                                 : input != body.end()  ? &*input
                                                        : nullptr;
  if (listed != nullptr && listed->is_array()) {
    for (const nlohmann::json& message : *listed) {
      if (is_system_message(message)) {
        system += part_tokens(message.value("content", nlohmann::json()), counter);
        has_system = true;
      } else {
        conversation.push_back(message);
      }
    }
  }
  if (has_system) parts.emplace_back("the system prompt", system);
  if (auto tools = body.find("tools"); tools != body.end() && !tools->empty()) {
    parts.emplace_back("the tools", part_tokens(*tools, counter));
  }
  if (listed != nullptr) parts.emplace_back("the messages", part_tokens(conversation, counter));
  if (parts.empty()) return fmt::format("the body takes {}", tokens);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    out += i == 0 ? fmt::format("{} takes {}", parts[i].first, parts[i].second)
                  : fmt::format(", {} {}", parts[i].first, parts[i].second);
  }
  return out;
}

// The door's size check for a client's request.
Status fits_client_window(const LlmClient& client, const JsonText& body) {
  return request_fits_window(body, context_window_of(client.config),
                             request_counter(client.gate.get()));
}

}  // namespace

const core::TokenCounter& request_counter(const RequestGate* gate) {
  if (gate != nullptr) return gate->counter();
  static const std::shared_ptr<const core::TokenCounter> kDefault =
      core::make_token_counter(core::kCl100kBaseCounterName);
  return *kDefault;
}

Status request_fits_window(const JsonText& body, std::uint64_t window,
                           const core::TokenCounter& counter) {
  // No token stands for less than a byte: a body of no more bytes than the
  // window is within it, and so is one its caller measured within it.
  if (body.text.size() <= window) return {};
  if (body.tokens_at_most && *body.tokens_at_most <= window) return {};
  const std::uint64_t tokens = counter.count_tokens(body.text);
  if (tokens <= window) return {};
  return fail(
      fmt::format("model request of {} tokens does not fit the context window of {} tokens "
                  "(context_window_tokens): {}",
                  tokens, window, window_parts(body.text, tokens, counter)));
}

asio::awaitable<void> await_pending_stop(const std::function<bool()>& stop_requested) {
  if (!stop_requested || !stop_requested()) co_return;
  if (co_await is_cancelled()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, kPendingStopWait);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<Sent> send_through_gate(const RequestGate* gate, const net::HttpClient& http,
                                        const net::HttpRequest& request,
                                        const net::BodyReader* reader) {
  Gated gated = co_await send_gated(gate, http, request, reader);
  co_return std::move(gated.sent);
}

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

std::optional<std::chrono::milliseconds> retry_after_delay(const net::HttpHeaders& headers) {
  std::optional<std::string_view> value = net::find_header(headers, "retry-after");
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

std::string retry_notice(std::string_view what, int next_attempt) {
  return fmt::format("{}, trying again ({} of {})", what, next_attempt, kMaxAttempts);
}

std::chrono::milliseconds backoff_delay(int attempt) {
  return std::chrono::milliseconds(250LL << (attempt - 1));
}

asio::awaitable<Result<net::HttpResponse>> send_with_retries(LlmClient client, std::string url,
                                                             nlohmann::json body, std::string label,
                                                             SendOptions options) {
  JsonText text{json::compact(body)};
  co_return co_await send_with_retries(std::move(client), std::move(url), std::move(text),
                                       std::move(label), std::move(options));
}

asio::awaitable<Result<net::HttpResponse>> send_with_retries(LlmClient client, std::string url,
                                                             JsonText body, std::string label,
                                                             SendOptions options) {
  // Sized once, before the first attempt: a request that cannot fit is
  // never sent.
  if (Status fits = fits_client_window(client, body); !fits) {
    co_return std::unexpected(std::move(fits.error()));
  }
  for (int attempt = 1;; ++attempt) {
    co_await await_pending_stop(client.stop_requested);
    if (co_await is_cancelled()) co_return std::unexpected(cancelled_error(label));
    Sent sent = co_await perform(client, url, body, options);
    if (!sent) {
      net::HttpError& failure = sent.error();
      if (failure.kind == net::TransportFailure::kCancelled) {
        // "request cancelled", or the reason of the gate that stopped it.
        co_return std::unexpected(
            Error(fmt::format("{} request failed", label), std::move(failure.error)));
      }
      bool transient = failure.kind == net::TransportFailure::kTimeout ||
                       failure.kind == net::TransportFailure::kConnect;
      if (transient && attempt < kMaxAttempts) {
        report_retry(client, label, attempt, transport_cause(client, failure, 1).joined(),
                     unanswered_text(client, failure), backoff_delay(attempt));
        if (!co_await pause(options, backoff_delay(attempt))) {
          co_return std::unexpected(cancelled_error(label));
        }
        continue;
      }
      co_return std::unexpected(Error(fmt::format("{} request failed", label),
                                      transport_cause(client, failure, attempt)));
    }
    net::HttpResponse& response = *sent;
    if (response.is_success()) co_return std::move(response);

    bool retryable = is_retryable_status(response.status);
    // Decided per attempt: a Retry-After never carries over to a later one.
    std::optional<std::chrono::milliseconds> retry_after = retry_after_delay(response.headers);
    std::string text = net::read_body_text(response);
    if (retryable && attempt < kMaxAttempts) {
      std::chrono::milliseconds delay = retry_after.value_or(backoff_delay(attempt));
      report_retry(client, label, attempt,
                   fmt::format("status {}: {}", net::status_text(response.status),
                               net::truncate_error_body(text, kErrorBodyLimit)),
                   fmt::format("model answered status {}", net::status_text(response.status)),
                   delay);
      if (!co_await pause(options, delay)) {
        co_return std::unexpected(cancelled_error(label));
      }
      continue;
    }
    co_return std::unexpected(Error(fmt::format(
        "{} returned non-success status {}{}: {}", label, net::status_text(response.status),
        tries_note(attempt), net::truncate_error_body(text, kErrorBodyLimit))));
  }
}

asio::awaitable<Result<net::HttpResponse>> send_streaming_request(LlmClient client, std::string url,
                                                                  nlohmann::json body,
                                                                  SendOptions options) {
  co_await await_pending_stop(client.stop_requested);
  if (co_await is_cancelled()) co_return std::unexpected(cancelled_error("LLM text stream"));
  JsonText text{json::compact(body)};
  if (Status fits = fits_client_window(client, text); !fits) {
    co_return std::unexpected(std::move(fits.error()));
  }
  Sent sent = co_await perform(client, url, text, options);
  if (!sent) {
    co_return std::unexpected(
        Error("LLM text stream request failed", transport_cause(client, sent.error(), 1)));
  }
  if (!sent->is_success()) {
    co_return std::unexpected(Error(
        "LLM text stream request returned non-success status",
        Error(fmt::format("HTTP status {} for url ({})", net::status_text(sent->status), url))));
  }
  co_return std::move(*sent);
}

}  // namespace korvend::llm
