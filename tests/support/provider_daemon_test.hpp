// A test fixture for tests that start their own daemon on the scripted fake
// model provider: the provider, the daemon and a session client, with the
// daemon's standard error printed when the test failed.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/session_client.hpp"

namespace korvend::testing {

class ProviderDaemonTest : public ::testing::Test {
 protected:
  SessionClient& client() { return *client_; }

  void TearDown() override {
    if (HasFailure() && daemon_) {
      std::fprintf(stderr, "daemon stderr:\n%s\n", daemon_->stderr_text().c_str());
    }
  }

  FakeProvider fake_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<SessionClient> client_;
};

}  // namespace korvend::testing
