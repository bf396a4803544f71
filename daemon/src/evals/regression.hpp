// The regression suite file (`evals/regression.suite.json`): reading it,
// with the default suite standing in for a missing file, and promoting a
// session into it under the regression lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "base/src/error.hpp"
#include "core/src/eval/regression.hpp"
#include "core/src/records/scenario.hpp"

namespace korvend::daemon {

struct AppState;

// The suite in the file; the default suite when the file does not exist
// (nothing is written). Any other read error, or text that is not a suite,
// is the error (its message the I/O or JSON reader's). Blocks.
Result<records::ScenarioSuite> read_regression_suite(const std::filesystem::path& path);

// read_regression_suite of the state's path on the blocking pool; takes no
// lock (the file is only replaced by a rename).
boost::asio::awaitable<Result<records::ScenarioSuite>> load_regression_suite(const AppState& state);

struct PromotedCase {
  std::string suite_id;
  records::ScenarioCase promoted;
  std::uint64_t case_count = 0;
};

struct PromoteFailure {
  bool no_user_messages = false;  // else a read, validation or write failure
  std::string error;
};

// Builds the session's case from its stored user messages and trajectory,
// then, holding the regression lock, reads the suite, puts the case last
// (replacing a case of the same id), validates the suite and replaces the
// file through `regression.suite.json.tmp` (fsync, rename). On any failure
// the file is left as it was.
boost::asio::awaitable<std::expected<PromotedCase, PromoteFailure>> promote_regression_case(
    const AppState& state, eval::PromoteRegressionRequest request);

}  // namespace korvend::daemon
