// Serving one accepted connection of the HTTP/1.1 server. serve() runs this
// for every connection it accepts; it takes any connected stream socket, so
// the request parsing can also be driven over a socket pair.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "daemon/src/http/server.hpp"

namespace korvend::http {

// Reads the connection's requests one after the other and answers each
// through the handler, as serve() describes, until the client closes the
// connection, a request does not parse, or the connection is idle too long.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<Handler> handler);

}  // namespace korvend::http
