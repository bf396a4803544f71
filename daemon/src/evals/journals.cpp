#include "daemon/src/evals/journals.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "base/src/async/runtime.hpp"
#include "core/src/eval/journal_runs.hpp"
#include "core/src/records/journal.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

using records::EvalSuiteRunRecord;

namespace {

const std::string& eval_run_key(const EvalSuiteRunRecord& record) { return record.run_id; }

}  // namespace

boost::asio::awaitable<Status> append_eval_run_record(std::filesystem::path path,
                                                      EvalSuiteRunRecord record) {
  auto job = [&path, &record] { return records::append_journal_record(path, record); };
  co_return co_await run_blocking(job);
}

boost::asio::awaitable<void> store_eval_run_record(const AppState& state,
                                                   EvalSuiteRunRecord record) {
  std::string run_id = record.run_id;
  Status written = co_await append_eval_run_record(state.config->eval_runs_path, std::move(record));
  if (written) co_return;
  std::string line =
      fmt::format("korvend eval run write failed for {}: {}\n", run_id, written.error().message());
  std::fwrite(line.data(), 1, line.size(), stderr);
}

boost::asio::awaitable<Result<std::vector<EvalSuiteRunRecord>>> list_eval_runs(
    const AppState& state, eval::PageQuery query) {
  const std::filesystem::path& path = state.config->eval_runs_path;
  auto job = [&path, &query] {
    return eval::read_journal_page<EvalSuiteRunRecord>(path, eval_run_key, query);
  };
  co_return co_await run_blocking(job);
}

boost::asio::awaitable<Result<std::optional<EvalSuiteRunRecord>>> find_eval_run(
    const AppState& state, std::string run_id) {
  const std::filesystem::path& path = state.config->eval_runs_path;
  auto job = [&path, &run_id] {
    return eval::read_newest_journal_run<EvalSuiteRunRecord>(path, eval_run_key, run_id);
  };
  co_return co_await run_blocking(job);
}

}  // namespace korvend::daemon
