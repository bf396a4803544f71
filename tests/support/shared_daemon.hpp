// One daemon shared by every test of a suite, for end-to-end suites whose
// tests do not disturb each other: started, and waited for, before the
// suite's first test and stopped after its last.
//
//   class FooTest : public SharedDaemonTest<FooTest> { ... };
//
// A suite that starts its daemon differently defines
// `static DaemonOptions daemon_options()`; one that prepares the data
// directory first hides SetUpTestSuite and calls this one before its own
// steps.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/daemon_process.hpp"

namespace korvend::testing {

template <class Suite>
class SharedDaemonTest : public ::testing::Test {
 public:
  static DaemonOptions daemon_options() { return {}; }

 protected:
  static void SetUpTestSuite() {
    daemon_ = new DaemonProcess(Suite::daemon_options());
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }

  static inline DaemonProcess* daemon_ = nullptr;
};

}  // namespace korvend::testing
