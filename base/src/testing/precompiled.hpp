// The precompiled header of the test programs and their support libraries:
// the libraries' one plus GoogleTest and GoogleMock.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/src/precompiled.hpp"

// Test files inside namespace korvend name GoogleTest's namespace as
// `testing::`, which finds korvend::testing (the shared test support) instead
// once a header of the support has been seen, as it has in a unity build's
// batch. korvend::testing therefore offers GoogleTest's names too; its own
// names still come first.
namespace korvend::testing {
using namespace ::testing;  // NOLINT(google-build-using-namespace)
}  // namespace korvend::testing
