/*
 * Runs requests through a router without any network and checks which handler or refusal answers.
 * Each handler echoes its own name and captures, so a response body shows both the chosen route
 * and the decoded values. One shared sample table serves all the tests, and the layer test extends
 * its own copy to tell apart what was registered before and after wrapping.
 */
#include "daemon/src/http/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace korvend::http {
namespace {

// Drives one dispatch to its end on a private io_context: run() returns once the coroutine has
// finished, and get() then hands over the response or rethrows its exception.
Response run(const Router& router, std::string method, std::string target) {
  boost::asio::io_context io;
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  auto fut = boost::asio::co_spawn(io, router.dispatch(std::move(req)), boost::asio::use_future);
  io.run();
  return fut.get();
}

RouteHandler echo(std::string name) {
  return [name](Request&, const Captures& caps) -> boost::asio::awaitable<Response> {
    std::string body = name;
    // Captures is an ordered map, so values appear sorted by name and not by their place in the
    // path.
    for (const auto& [k, v] : caps) body += " " + k + "=" + v;
    co_return Response::text(200, body);
  };
}

// The order of the methods on "/api/sessions" matters, as the Allow test expects them in
// registration order.
Router sample() {
  Router r;
  r.add("GET", "/health", echo("health"));
  r.add("POST", "/api/sessions", echo("post_sessions"));
  r.add("GET", "/api/sessions", echo("get_sessions"));
  r.add("DELETE", "/api/sessions", echo("delete_sessions"));
  r.add("DELETE", "/api/sessions/{id}", echo("delete_session"));
  r.add("GET", "/api/sessions/incomplete", echo("incomplete"));
  r.add("GET", "/api/sessions/{id}/stream", echo("stream"));
  r.add("POST", "/api/connectors/{id}/tools/{tool_name}/invoke", echo("invoke"));
  return r;
}

TEST(RouterTest, MatchesPathsMethodsAndCaptures) {
  Router r = sample();
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/health", 200, "health"},
      {"GET", "/health?x=1", 200, "health"},
      {"HEAD", "/health", 200, "health"},
      {"GET", "/health/", 404, ""},
      {"GET", "/nope", 404, ""},
      {"GET", "/", 404, ""},
      {"GET", "/api/sessions/incomplete", 200, "incomplete"},
      {"DELETE", "/api/sessions/abc", 200, "delete_session id=abc"},
      {"DELETE", "/api/sessions/incomplete", 405, ""},
      {"GET", "/api/sessions/incomplete/stream", 200, "stream id=incomplete"},
      {"GET", "/api/sessions/a%20b/stream", 200, "stream id=a b"},
      {"GET", "/api/sessions//stream", 404, ""},
      {"GET", "/api/sessions/%zz/stream", 400, ""},
      {"GET", "/api/sessions/%ff/stream", 400, ""},
      {"POST", "/api/connectors/c1/tools/t%2F1/invoke", 200, "invoke id=c1 tool_name=t/1"},
  };
  for (const auto& c : cases) {
    Response res = run(r, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    // The 400 cases check the status alone; their table entry leaves the body empty although the
    // router sends a text.
    if (c.status == 200) {
      EXPECT_EQ(res.body, c.body) << c.target;
    } else if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(res.body, "") << c.target;
    }
  }
}

TEST(RouterTest, WrongMethodListsAllowedMethods) {
  Router r = sample();
  Response res = run(r, "PUT", "/api/sessions");
  EXPECT_EQ(res.status, 405);
  // HEAD was never registered; it is listed because GET is. The lookup ignores case, so "Allow"
  // finds the lower-case name the router writes.
  EXPECT_EQ(find_header(res.headers, "Allow").value_or(""), "POST,GET,HEAD,DELETE");
}

TEST(RouterTest, LayersWrapOnlyWhatTheyShould) {
  Router r = sample();
  // Stands in for an access check: it lets "/health" through and answers everything else itself,
  // without calling `next`.
  auto deny = [](Request& req, const Next& next) -> boost::asio::awaitable<Response> {
    if (req.path() == "/health") co_return co_await next(req);
    co_return Response::text(401, "no");
  };
  r.wrap_existing(deny);
  r.add("GET", "/api/version", echo("version"));
  r.wrap_all([](Request& req, const Next& next) -> boost::asio::awaitable<Response> {
    Response res = co_await next(req);
    set_header(res.headers, "x-korvend-api-version", "3");
    co_return res;
  });
  EXPECT_EQ(run(r, "GET", "/api/sessions").status, 401);
  // An unknown path and a wrong method must also give 401, which shows that the layer runs before
  // the 404 and 405 answers.
  EXPECT_EQ(run(r, "GET", "/unknown").status, 401);
  EXPECT_EQ(run(r, "PUT", "/api/sessions").status, 401);
  EXPECT_EQ(run(r, "GET", "/health").status, 200);
  Response v = run(r, "GET", "/api/version");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(find_header(v.headers, "x-korvend-api-version").value_or(""), "3");
  // This path was added after the denying layer, so its 405 comes through unchanged, and only the
  // outermost layer adds the header.
  Response post_v = run(r, "POST", "/api/version");
  EXPECT_EQ(post_v.status, 405);
  EXPECT_EQ(find_header(post_v.headers, "x-korvend-api-version").value_or(""), "3");
  // The denying layer answers here, and the header is still set because the outermost layer works
  // on whatever response comes back.
  EXPECT_EQ(find_header(run(r, "GET", "/x").headers, "x-korvend-api-version").value_or(""), "3");
}

}  // namespace
}  // namespace korvend::http
