// The precompiled header of the test programs and their support libraries:
// the libraries' one plus GoogleTest and GoogleMock.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/src/precompiled.hpp"
