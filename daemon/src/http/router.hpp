// The route table: paths matched segment by segment with `{name}` captures,
// methods per path, the empty 404 and 405 answers, and layers that wrap the
// dispatch. Built once at start-up and read-only afterwards, so dispatching
// from many connection tasks at once is safe.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/src/http/message.hpp"

namespace korvend::http {

// Path captures by name, percent-decoded.
using Captures = std::map<std::string, std::string, std::less<>>;

using RouteHandler = std::function<boost::asio::awaitable<Response>(Request&, const Captures&)>;
using Next = std::function<boost::asio::awaitable<Response>(Request&)>;
// A layer sees the request and the rest of the chain.
using Layer = std::function<boost::asio::awaitable<Response>(Request&, const Next&)>;

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Registers a handler. A second registration of a path adds its method.
  // A malformed pattern or a duplicate method on one path is a programming
  // error and aborts. GET routes answer HEAD too.
  void add(std::string_view method, std::string_view pattern, RouteHandler handler);

  // Wraps every route registered so far, and the 404/405 answers, in a layer.
  // Routes added later are not wrapped by it.
  void wrap_existing(Layer layer);
  // Wraps everything, including routes added later, in an outermost layer.
  void wrap_all(Layer layer);

  boost::asio::awaitable<Response> dispatch(Request request) const;

  // Patterns whose handler is registered for `method`, in registration order.
  std::vector<std::string> patterns(std::string_view method) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Percent-decodes one path segment; nullopt when an escape is malformed or
// the result is not valid UTF-8.
std::optional<std::string> percent_decode_segment(std::string_view segment);

}  // namespace korvend::http
