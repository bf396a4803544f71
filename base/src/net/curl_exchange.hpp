// One request of an HttpClient set up on a libcurl transfer slot (a multi
// handle with its connection cache, and one easy handle), for whoever drives
// it: HttpClient::send polls it on the calling thread; send_async drives it
// from the caller's event loop through libcurl's socket interface.
//
// The order is start, then whatever the driver sets on multi() (callbacks
// before the first wait), add, drive until done() gives the outcome, finish.
// finish removes the easy handle, clears every option and callback a driver
// may have set on the multi handle, and gives the slot back for reuse;
// destroying an exchange that was not finished does the same.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <memory>
#include <optional>

#include "base/src/net/http_client.hpp"

namespace korvend::net {

class CurlExchange {
 public:
  using Sent = std::expected<HttpResponse, HttpError>;

  // Checks the request (URL, headers, time limit) and sets it up on a slot
  // of `client`; `reader`, when given, must outlive the exchange.
  static std::expected<std::unique_ptr<CurlExchange>, HttpError> start(const HttpClient& client,
                                                                       const HttpRequest& request,
                                                                       const BodyReader* reader);

  CurlExchange(const CurlExchange&) = delete;
  CurlExchange& operator=(const CurlExchange&) = delete;
  ~CurlExchange();

  CURLM* multi() const;

  // Hands the easy handle to the multi handle; the transfer starts with the
  // next drive.
  std::optional<Error> add();

  // libcurl's result once the transfer is over, else nothing.
  std::optional<CURLcode> done();

  // Clears the socket and timer callbacks a driver set on the multi handle,
  // while the exchange still holds it; nothing is called back after this.
  void detach_callbacks();

  // The answer of a transfer that is over (done() gave `result`), or the
  // failure of one the driver gave up on: `cancelled` when it was stopped,
  // `driver_error` when driving it failed.
  Sent finish(CURLcode result, bool cancelled = false,
              std::optional<Error> driver_error = std::nullopt);

  struct State;

 private:
  explicit CurlExchange(std::unique_ptr<State> state);
  void release_slot();

  std::unique_ptr<State> state_;
};

}  // namespace korvend::net
