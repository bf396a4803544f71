// The eval-runs journal (`evals/eval_runs.jsonl`) at the path the daemon
// state holds, with its appends, reads and run lists.
//
// The journal is read whole on each call, on the blocking pool; nothing is
// cached. Appends take no lock of the state: each line reaches an
// append-mode file in one write. Coroutines for any task of the runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/eval/run_paging.hpp"
#include "core/src/records/eval_run.hpp"

namespace korvend::daemon {

struct AppState;

// Appends the record's line to `path`, creating the folders and the file.
boost::asio::awaitable<Status> append_eval_run_record(std::filesystem::path path,
                                                      records::EvalSuiteRunRecord record);

// Appends to the eval-runs journal; a failure only prints "korvend eval run
// write failed for {run_id}: {error}" on standard error.
boost::asio::awaitable<void> store_eval_run_record(const AppState& state,
                                                   records::EvalSuiteRunRecord record);

// One page of eval runs, each run once at its newest line, newest first.
boost::asio::awaitable<Result<std::vector<records::EvalSuiteRunRecord>>> list_eval_runs(
    const AppState& state, eval::PageQuery query);

// The newest line of the run, or nullopt when no line has that run id.
boost::asio::awaitable<Result<std::optional<records::EvalSuiteRunRecord>>> find_eval_run(
    const AppState& state, std::string run_id);

}  // namespace korvend::daemon
