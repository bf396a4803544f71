// A client host for end-to-end tests: registers with a running daemon,
// follows its host stream on a thread of its own, collects the tool calls
// that arrive there, polls for queued calls, pushes workspace snapshots and
// posts tool outcomes, as the desktop client does. Every wait has a
// deadline and fails the current test when it passes.
//
// The stream thread only collects; the test thread reads and answers. All
// methods may be called from the test thread while the stream is followed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_process.hpp"

namespace korvend::testing {

class FakeHost {
 public:
  // Registers under `host_id` with these capability names; the test fails
  // when the daemon does not answer 200. A host that neither follows nor
  // polls is one that registered and went silent.
  FakeHost(const DaemonProcess& daemon, std::string host_id, std::vector<std::string> capabilities);
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  const std::string& id() const { return id_; }

  // Opens the host stream and returns once the daemon has answered it (the
  // daemon then sends this host's calls live).
  void follow();
  // The next tool-call event of the stream, in arrival order; null when
  // none comes within `wait`.
  nlohmann::json next_call(std::chrono::milliseconds wait = std::chrono::seconds(10));

  // The same registration again, as a restarted client sends it.
  HttpResult register_again() const;
  // GET /api/hosts/{id}/tool_calls
  HttpResult poll() const;
  // POST /api/hosts/{id}/workspace_snapshot
  HttpResult push_snapshot(const nlohmann::json& snapshot) const;
  // POST /api/sessions/{session}/tool_result with the body as given.
  HttpResult post_result(const std::string& session, const nlohmann::json& body) const;

 private:
  void run_stream();

  const DaemonProcess& daemon_;
  std::string id_;
  nlohmann::json registration_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  bool answered_ = false;             // the stream's response head arrived, or the stream ended
  std::deque<nlohmann::json> calls_;  // received, not yet taken
  std::thread stream_;
};

}  // namespace korvend::testing
