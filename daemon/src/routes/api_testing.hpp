// An in-process daemon for route tests: the test state (state_testing.hpp)
// served by the real router and server (serve_routes) on 127.0.0.1, on a
// port the system picks, inside the test process. The process-wide write
// faults of tests/support/write_fault.hpp therefore reach its store and its
// files. Calls go through korvend::testing::http_call, which checks every
// answer against docs/openapi.json.
//
// The server runs on a runtime of its own; destroying the object stops it
// (and every task still running on it, such as a run a test left going).
#pragma once

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"
#include "daemon/src/http/server.hpp"
#include "daemon/src/routes/router.hpp"
#include "daemon/src/state_testing.hpp"
#include "tests/support/api_contract.hpp"
#include "tests/support/daemon_process.hpp"

namespace korvend::daemon::testing {

// The token the in-process calls carry.
inline constexpr char kTestApiToken[] = "in-process-test-token";

// Gives the state kTestApiToken: the router refuses every call to a state
// without a token.
inline void use_test_token(AppState& state) {
  auto config = std::make_shared<DaemonConfig>(*state.config);
  config->api_token = kTestApiToken;
  state.config = std::move(config);
}

class InProcessApi {
 public:
  explicit InProcessApi(const std::filesystem::path& data_dir, settings::AgentSettings agent = {})
      : runtime_(Runtime::Options{.workers = 2}),
        state_(make_test_state(data_dir, std::move(agent))) {
    use_test_token(state_);
    Result<http::Listener> listener = http::bind_listener(
        runtime_.listener_io_context(), *http::parse_socket_address("127.0.0.1:0"));
    if (!listener) {
      std::fprintf(stderr, "InProcessApi: %s\n", listener.error().message().c_str());
      std::abort();
    }
    port_ = listener->local_port();
    auto serving = [](http::Listener listener, AppState state) -> boost::asio::awaitable<void> {
      (void)co_await serve_routes(std::move(listener), state);
    };
    runtime_.spawn(serving(std::move(*listener), state_), "in-process api");
  }
  ~InProcessApi() { runtime_.shutdown(); }
  InProcessApi(const InProcessApi&) = delete;
  InProcessApi& operator=(const InProcessApi&) = delete;

  const AppState& state() const { return state_; }
  Runtime& runtime() { return runtime_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A call to `path` with the token, and with the JSON content type when
  // `body` is not empty.
  korvend::testing::HttpResult call(const std::string& method, const std::string& path,
                                    const std::string& body = {}) const {
    std::vector<std::string> headers = {std::string("Authorization: Bearer ") + kTestApiToken};
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return korvend::testing::http_call(method, base_url() + path, headers, body);
  }

  // Whether the session's run slot is taken.
  bool session_running(const std::string& session_id) {
    RunKey key{RunKind::kSession, session_id};
    return runtime_.block_on(state_.runs->is_active(std::move(key)));
  }

  // Waits until the session's run has freed its slot; false when it still
  // holds it after `limit`.
  bool wait_session_idle(const std::string& session_id,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (session_running(session_id)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  Runtime runtime_;
  AppState state_;
  unsigned short port_ = 0;
};

// One request through the real router (build_router) without a socket, on
// `runtime`, its answer checked against docs/openapi.json as http_call checks
// the answers it gets: for tests that hold the state themselves and call
// the routes directly. `request.target` is the path (and query); the
// request is sent with kTestApiToken, which the state must have
// (use_test_token) for the routes that need one.
inline http::Response dispatch_checked(Runtime& runtime, const AppState& state,
                                       http::Request request) {
  request.headers.emplace_back("Authorization", std::string("Bearer ") + kTestApiToken);
  const std::string url = "http://127.0.0.1" + request.target;
  const std::string method = request.method;
  http::Router router = build_router(state);
  http::Response response = async_test::run_with_deadline(runtime, router.dispatch(request));
  std::map<std::string, std::string> headers;
  for (auto [name, value] : response.headers) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers[name] = value;
  }
  korvend::testing::check_api_answer(method, url, response.status, headers, response.body);
  return response;
}

}  // namespace korvend::daemon::testing
