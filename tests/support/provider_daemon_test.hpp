// A test fixture for tests that start their own daemon on the scripted fake
// model provider: the provider, the daemon and a session client, with the
// daemon's exit status (999 while it runs), standard error and standard
// output printed when the test failed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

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

  FakeProvider fake_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<SessionClient> client_;
};

}  // namespace korvend::testing
