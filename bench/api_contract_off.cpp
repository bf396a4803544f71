// The benchmarks drive the daemon through the tests' HTTP helpers, which
// check every answer against the API description. A benchmark measures the
// daemon, not that check, so its programs link these empty checks instead.
#include "tests/support/api_contract.hpp"

namespace korvend::testing {

void check_api_answer(const std::string&, const std::string&, long,
                      const std::map<std::string, std::string>&, const std::string&) {}

void check_api_stream_frame(const std::string&, const std::string&, const std::string&) {}

}  // namespace korvend::testing
