// The outbound HTTP transport (model providers, MCP servers), on libcurl.
//
// An HttpClient carries default headers, a limit for establishing a
// connection and a total time limit per request that covers connecting,
// sending and reading the whole answer, streamed bodies included; a request
// may carry a total limit of its own. It never uses a proxy (proxy
// environment variables are ignored), sends no User-Agent, follows no
// redirects (a 3xx is an answer like any other) and verifies TLS against the
// system's CA store.
//
// Thread-safe: one client may carry several requests at once from different
// threads. Connections are kept between requests and shared by everything
// holding the client (through one std::shared_ptr).
//
// send() blocks the calling thread until the answer has been read; a
// CancelToken stops such a transfer promptly from another thread.
// Coroutines use send_async (async_send.hpp) instead, which waits for the
// sockets on the caller's own event loop.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/error.hpp"
#include "base/src/net/cancel_token.hpp"
#include "base/src/net/http_headers.hpp"

namespace korvend::net {

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  HttpHeaders headers;  // added to the client's defaults, replacing those of the same name
  std::string body;
  // This request's total time limit in place of the client's; zero means
  // none.
  std::optional<std::chrono::nanoseconds> timeout;
  // Set when the URL does not parse; sending the request then fails with it.
  std::optional<Error> invalid;
};

// Starts a POST to `url`. A URL that is not an absolute http or https URL
// does not fail here: the request carries the error and fails when sent.
HttpRequest client_post(std::string_view url);
HttpRequest client_post_owned(std::string url);

// Writes `body` compactly as the request body and sets "content-type:
// application/json" unless the request already names a content type.
void set_json_body(HttpRequest& request, const nlohmann::json& body);
// The same with the body written already (compact JSON text).
void set_json_body_text(HttpRequest& request, std::string body);

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  // The whole body, unless a BodyReader took it chunk by chunk.
  std::string body;
  // Set when the head arrived but the body could not be read to its end
  // (time limit, broken connection, reader stopped, too large to buffer).
  std::optional<Error> body_error;
  // The body_error is the time limit running out.
  bool body_timed_out = false;

  bool is_success() const { return status >= 200 && status <= 299; }
};

// Failures before an answer's head arrived.
enum class TransportFailure {
  kTimeout,    // the total time limit ran out
  kConnect,    // name resolution or connecting failed
  kCancelled,  // the CancelToken fired
  kOther,      // invalid URL or header, TLS failure, broken exchange, ...
};

struct HttpError {
  TransportFailure kind;
  Error error;
};

// How the body of an answer is taken.
struct BodyReader {
  // Called once when the final head has arrived; true passes the body to
  // on_chunk as it arrives, false buffers it in HttpResponse::body.
  std::function<bool(int status, const HttpHeaders& headers)> stream_if;
  // Receives body bytes; returning false stops the transfer, and the
  // response then carries a body_error.
  std::function<bool(std::string_view chunk)> on_chunk;
};

// Buffered bodies larger than this fail with a body_error instead of
// growing without bound.
inline constexpr size_t kMaxBufferedBodyBytes = 64 * 1024 * 1024;

class HttpClient {
 public:
  struct Options {
    // Zero means no limit.
    std::chrono::nanoseconds total_timeout{0};
    HttpHeaders default_headers;
    // The limit for establishing a connection; zero means the total limit
    // of the request.
    std::chrono::nanoseconds connect_timeout{0};
  };

  // Fails when libcurl cannot be initialised or a default header is not a
  // valid header.
  static Result<std::shared_ptr<HttpClient>> create(Options options);

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  const Options& options() const;

  // Sends one request and reads its answer. Statuses outside 200-299 are
  // answers like any other; only failures before the head are errors.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request,
                                              const CancelToken* cancel = nullptr,
                                              const BodyReader* reader = nullptr) const;

 private:
  friend class CurlExchange;
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvend::net
