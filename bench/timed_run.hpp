// One chat run of a running daemon, timed from the 202 answer to the `done`
// frame on the session's stream (opened before the post), for the
// benchmarks that drive the daemon binary over HTTP.
#pragma once

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_process.hpp"
#include "tests/support/sse_client.hpp"

namespace korvend::bench {

struct TimedRun {
  std::string session_id;
  double ms = 0;      // from the 202 to the `done` frame
  std::string error;  // what went wrong; empty when the run was timed
};

// Posts `message` to a new session and waits at most `limit` for its
// `done` frame.
inline TimedRun timed_run(const testing::DaemonProcess& daemon, const std::string& message,
                          std::chrono::seconds limit = std::chrono::seconds(120)) {
  using Clock = std::chrono::steady_clock;
  const std::vector<std::string> headers = {"Authorization: Bearer " + daemon.token()};
  const std::vector<std::string> json_headers = {headers[0], "Content-Type: application/json"};
  TimedRun timed;
  testing::HttpResult created =
      testing::http_call("POST", daemon.base_url() + "/api/sessions", json_headers, "{}");
  if (created.status != 200) {
    timed.error = "session create: " + created.body;
    return timed;
  }
  timed.session_id = nlohmann::json::parse(created.body)["session_id"];

  std::atomic<bool> connected{false};
  std::atomic<Clock::rep> done_at{0};
  testing::SseCapture capture;
  std::thread reader([&] {
    capture = testing::sse_read(
        daemon.base_url() + "/api/sessions/" + timed.session_id + "/stream", headers,
        [&](const std::vector<testing::SseFrame>& frames) {
          connected = true;
          if (!frames.empty() && frames.back().data &&
              frames.back().data->find("\"type\":\"done\"") != std::string::npos) {
            done_at = Clock::now().time_since_epoch().count();
            return true;
          }
          return false;
        },
        limit);
  });
  while (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  testing::HttpResult posted = testing::http_call(
      "POST", daemon.base_url() + "/api/sessions/" + timed.session_id + "/messages", json_headers,
      nlohmann::json{{"message", message}}.dump());
  Clock::time_point accepted = Clock::now();
  reader.join();
  if (posted.status != 202) {
    timed.error = "message: " + posted.body;
  } else if (!capture.stopped) {
    timed.error = "no done frame: " + capture.raw.substr(0, 400);
  } else {
    timed.ms = std::chrono::duration<double, std::milli>(
                   Clock::time_point(Clock::duration(done_at.load())) - accepted)
                   .count();
  }
  return timed;
}

}  // namespace korvend::bench
