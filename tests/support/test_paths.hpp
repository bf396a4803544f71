// Paths the build hands to the tests through the environment ctest sets for
// them (the source tree, the programs a test starts), so test objects do not
// depend on where the checkout lives. Header-only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace korvend::testing {

// The value of `variable`; throws std::runtime_error (which fails the test
// with this text) when it is unset or empty.
inline std::string required_test_variable(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string(variable) +
                             " is not set: run the tests through ctest, which sets it for the "
                             "build's tests, or set it by hand");
  }
  return value;
}

// The checkout's root, from KORVEND_SOURCE_DIR.
inline std::filesystem::path source_dir() { return required_test_variable("KORVEND_SOURCE_DIR"); }

}  // namespace korvend::testing
