/*
 * Reads the regression suite file and adds cases built from stored sessions to it. A promotion
 * gathers everything it needs from the session first, and only then takes the regression lock to
 * read, change, validate and replace the suite. File and store access runs on the blocking pool,
 * while the coroutines wait for it.
 */
#include "daemon/src/evals/regression.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/fs.hpp"
#include "core/src/eval/scenario.hpp"
#include "daemon/src/audit/session_trajectory.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/evals/service.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/sessions.hpp"

namespace korvend::daemon {

namespace {

// For failures other than a session without user messages, which callers tell apart by the flag.
std::unexpected<PromoteFailure> promote_failed(std::string error) {
  return std::unexpected(PromoteFailure{.no_user_messages = false, .error = std::move(error)});
}

// Writes the suite beside itself as "<name without .json>.json.tmp", then
// renames it over the file; creates the folder first.
Status write_regression_suite(const std::filesystem::path& path,
                              const records::ScenarioSuite& suite) {
  if (Status made = fs::create_dir_all(path.parent_path()); !made) return made;
  std::filesystem::path temp = path;
  // Only the last extension is replaced, so regression.suite.json becomes
  // regression.suite.json.tmp in the same folder, where a rename can put it in place in one step.
  temp.replace_extension("json.tmp");
  return fs::write_file_atomic_via(path, temp, records::scenario_suite_to_text(suite));
}

}  // namespace

Result<records::ScenarioSuite> read_regression_suite(const std::filesystem::path& path) {
  Result<std::optional<std::string>> text = fs::read_file_text_if_exists(path);
  if (!text) return std::unexpected(std::move(text.error()));
  // Only a missing file gives the default suite; an empty one goes to the parser like any other
  // text.
  if (!*text) return eval::default_regression_suite();
  json::ReadResult<records::ScenarioSuite> suite = records::scenario_suite_from_text(**text);
  if (!suite) return std::unexpected(suite.error().to_error());
  return std::move(*suite);
}

boost::asio::awaitable<Result<records::ScenarioSuite>> load_regression_suite(
    const AppState& state) {
  const std::filesystem::path& path = state.config->regression_suite_path;
  auto job = [&path] { return read_regression_suite(path); };
  co_return co_await run_blocking(job);
}

boost::asio::awaitable<std::expected<PromotedCase, PromoteFailure>> promote_regression_case(
    const AppState& state, eval::PromoteRegressionRequest request) {
  const store::Store& store = state.store;
  // Refers into the request, which this coroutine's frame owns, so it stays valid across the waits
  // below.
  const std::string& session_id = request.session_id;
  auto read_messages = [&store, &session_id] {
    return store::load_session_messages(store, session_id);
  };
  Result<std::vector<store::MessageRow>> rows = co_await run_blocking(read_messages);
  if (!rows) co_return promote_failed(rows.error().message());
  std::vector<std::string> prompts;
  for (store::MessageRow& row : *rows) {
    if (eval::is_user_role(row.role)) prompts.push_back(std::move(row.content_json));
  }
  if (prompts.empty()) {
    co_return std::unexpected(
        PromoteFailure{.no_user_messages = true, .error = "session has no user messages"});
  }
  Result<eval::SessionTrajectory> trajectory = co_await load_session_trajectory(state, session_id);
  if (!trajectory) co_return promote_failed(trajectory.error().message());
  records::ScenarioCase promoted = eval::regression_case(request, std::move(prompts), *trajectory);

  // Held until the coroutine returns, so it covers the read, the change and the write. Without it
  // two promotions could start from the same suite, and the later rename would drop the other's
  // case.
  AsyncMutex::Guard held = co_await state.evals->regression_lock.lock();
  Result<records::ScenarioSuite> suite = co_await load_regression_suite(state);
  if (!suite) co_return promote_failed(suite.error().message());
  eval::put_regression_case(*suite, promoted);
  // The whole suite is checked, not just the new case, and before anything is written.
  if (std::optional<std::string> invalid = eval::validate_scenario_suite(suite->cases)) {
    co_return promote_failed(fmt::format("regression suite validation failed: {}", *invalid));
  }
  const std::filesystem::path& path = state.config->regression_suite_path;
  const records::ScenarioSuite& replaced = *suite;
  auto write = [&path, &replaced] { return write_regression_suite(path, replaced); };
  if (Status written = co_await run_blocking(write); !written) {
    co_return promote_failed(written.error().message());
  }
  // The count is taken after the put, so replacing a case of the same id leaves it unchanged.
  co_return PromotedCase{.suite_id = suite->suite_id,
                         .promoted = std::move(promoted),
                         .case_count = suite->cases.size()};
}

}  // namespace korvend::daemon
