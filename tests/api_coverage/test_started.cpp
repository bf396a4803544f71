// Linked into every test program: records, for the check of documented
// answers (check.py beside this file), that the test ctest started in this
// process ran. ctest names the test in KORVEND_CTEST_NAME; the check
// compares the tests that ran with all the tests ctest lists, so that it
// judges only a run of the whole suite.
#include <cstdlib>
#include <string>

#include "tests/support/api_records.hpp"

namespace {

[[maybe_unused]] const bool kRecorded = [] {
  const char* name = std::getenv("KORVEND_CTEST_NAME");
  if (name != nullptr && *name != '\0') {
    korvend::testing::append_api_record(std::string("test\t") + name);
  }
  return true;
}();

}  // namespace
