#include <arpa/inet.h>

#include <charconv>

#include "daemon/src/http/server.hpp"

namespace korvend::http {
namespace {

std::optional<unsigned long> parse_digits(std::string_view s, unsigned long max) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned long value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A number too big for unsigned long sets ec and is refused like one over max. Leading zeros
  // pass: "0080" gives 80.
  if (ec != std::errc() || ptr != s.data() + s.size() || value > max) return std::nullopt;
  return value;
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // The length test must come before text[close + 1] is read. In "[::1]:80" close is 4, so the
    // port starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
    size_t pct = host.find('%');
    if (pct != std::string_view::npos) {
      // The scope must be decimal: "%2" passes, "%eth0" and a bare "%" do not.
      auto scope = parse_digits(host.substr(pct + 1), 0xFFFFFFFFul);
      if (!scope) return std::nullopt;
      out.scope_id = static_cast<unsigned>(*scope);
      host = host.substr(0, pct);
    }
  } else {
    // Unbracketed IPv6 also lands here: "::1:80" splits into "::1" and "80", and inet_pton then
    // refuses "::1" as IPv4.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto p = parse_digits(port, 65535);
  if (!p) return std::nullopt;
  out.port = static_cast<unsigned short>(*p);

  // inet_pton needs a null-terminated string, which a view does not promise.
  std::string host_z(host);
  char buf[INET6_ADDRSTRLEN];
  if (out.v6) {
    in6_addr a6;
    if (inet_pton(AF_INET6, host_z.c_str(), &a6) != 1) return std::nullopt;
    if (inet_ntop(AF_INET6, &a6, buf, sizeof buf) == nullptr) return std::nullopt;
  } else {
    in_addr a4;
    if (inet_pton(AF_INET, host_z.c_str(), &a4) != 1) return std::nullopt;
    if (inet_ntop(AF_INET, &a4, buf, sizeof buf) == nullptr) return std::nullopt;
  }
  out.ip = buf;
  return out;
}

std::string SocketAddress::to_string() const {
  // Formatted rather than concatenated: g++ 12 at -O3 reports a false
  // -Wrestrict overlap on chained std::string additions.
  if (!v6) return fmt::format("{}:{}", ip, port);
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", ip, scope_id, port);
  return fmt::format("[{}]:{}", ip, port);
}

}  // namespace korvend::http
