// Plain HTTP request and response values exchanged between the server
// transport and the route handlers. No Beast or Asio types appear here, so
// handler code compiles without the transport's heavy headers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvend::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Finds a header by name, ignoring ASCII case; the first one wins.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);
// Replaces every header of that name (ASCII case ignored) by one value.
void set_header(Headers& headers, std::string name, std::string value);

struct Request {
  std::string method;  // upper case, as sent ("GET", "POST", ...)
  std::string target;  // the request target as sent: path and query
  Headers headers;     // names as sent
  std::string body;
  // Set when the body was larger than the transport accepts; `body` is then
  // empty and the connection closes after the answer. Handlers that read a
  // body answer 413 (after authentication has run).
  bool body_too_large = false;

  // The target up to the first '?', still percent-encoded.
  std::string_view path() const;
  // The part after the first '?', or nullopt when there is none.
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

// A body produced piece by piece (server-sent events). `next` yields the next
// chunk to send, or nullopt when the body is complete. The server races it
// against the client's socket, so a client that goes away ends the stream
// promptly; the stream object is then destroyed, which must release whatever
// it subscribed to.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::shared_ptr<BodyStream> stream;  // when set, `body` is ignored

  static Response empty(int status);
  static Response text(int status, std::string body);
  static Response json_text(int status, std::string compact_json);
};

// The plain-text 413 for a body larger than the transport reads:
// "Failed to buffer the request body: length limit exceeded".
Response body_too_large_rejection();

}  // namespace korvend::http
