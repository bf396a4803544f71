// Test helpers for the store: a temporary directory removed at scope end and
// a scoped environment variable (tests/support). Header-only and used by the
// *_test.cpp files only.
#pragma once

#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvend::store::testing {

using korvend::testing::TempDir;

using korvend::testing::ScopedEnv;

}  // namespace korvend::store::testing
