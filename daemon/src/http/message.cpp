/*
 * Looks up and replaces headers, splits a request target into path and query, and builds the
 * common responses. Header names match without regard to ASCII case, through iequals. Lookups and
 * target parts come back as views, which hold only while the headers or the request they point
 * into stay unchanged.
 */
#include "daemon/src/http/message.hpp"

#include <algorithm>

namespace korvend::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal would read past a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  // With repeated headers the first one wins.
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void set_header(Headers& headers, std::string name, std::string value) {
  // Drops every header of that name, in whatever case, so exactly one remains, at the end of the
  // list. This must run before name is moved from.
  std::erase_if(headers, [&](const auto& kv) { return iequals(kv.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

std::string_view Request::path() const {
  std::string_view t = target;
  // Without a '?' find gives npos, and substr then keeps the whole target.
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::query() const {
  std::string_view t = target;
  size_t q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  // "/a?" gives an empty query, while "/a" gives none. Only the first '?' splits, so a later one
  // stays in the query.
  return t.substr(q + 1);
}

Response Response::empty(int status) { return Response{status, {}, {}, nullptr}; }

Response Response::text(int status, std::string body) {
  Response r{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body), nullptr};
  return r;
}

Response Response::json_text(int status, std::string compact_json) {
  return Response{status, {{"content-type", "application/json"}}, std::move(compact_json), nullptr};
}

Response body_too_large_rejection() {
  return Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

}  // namespace korvend::http
