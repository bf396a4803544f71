// A test fixture for tests that start their own daemon on the scripted fake
// model provider: the provider, the daemon and a session client, with the
// daemon's exit status (999 while it runs), standard error and standard
// output printed when the test failed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/session_client.hpp"

namespace korvend::testing {

class ProviderDaemonTest : public ::testing::Test {
 protected:
  SessionClient& client() { return *client_; }

  void TearDown() override {
    if (HasFailure() && daemon_) {
      std::optional<int> exited = daemon_->wait_exit(std::chrono::milliseconds(100));
      std::fprintf(stderr, "daemon exit %d stderr:\n%s\nstdout:\n%s\n", exited.value_or(999),
                   daemon_->stderr_text().c_str(), daemon_->stdout_text().c_str());
    }
  }

  // The newest line of the scenario run `run_id` in the daemon's
  // evals/eval_runs.jsonl once it is no longer running; null (and a test
  // failure) when it still runs after `limit`.
  nlohmann::json finished_scenario_run(const std::string& run_id, std::chrono::milliseconds limit) {
    const std::filesystem::path journal = daemon_->data_dir() / "evals" / "eval_runs.jsonl";
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      nlohmann::json last;
      if (std::filesystem::exists(journal)) {
        for (const std::string& line : read_lines(journal)) {
          nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
          if (record.is_object() && record["run_id"] == run_id) last = record;
        }
      }
      if (last.is_object() && last["status"] != "running") return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "scenario run " << run_id << " did not finish";
    return nullptr;
  }

  FakeProvider fake_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<SessionClient> client_;
};

}  // namespace korvend::testing
