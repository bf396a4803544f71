// The journals of the eval subsystem, at the paths the daemon state holds:
// session trajectories from the audit journals, and the eval-runs journal
// (`evals/eval_runs.jsonl`, a store::RunJournal) with its appends, reads and
// run lists.
//
// Every journal is read whole on each call, on the blocking pool; nothing is
// cached. Appends take no lock of the state: each line reaches an
// append-mode file in one write. Coroutines for any task of the runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/src/error.hpp"
#include "core/src/eval/trajectory.hpp"
#include "core/src/records/eval_run.hpp"
#include "daemon/src/store/run_journal.hpp"

namespace korvend::daemon {

struct AppState;

// The session's trajectory from the state's two audit journals.
boost::asio::awaitable<Result<eval::SessionTrajectory>> load_session_trajectory(
    const AppState& state, std::string session_id);

// The eval-runs journal of the state, keyed by run id.
store::RunJournal<records::EvalSuiteRunRecord> eval_run_journal(const AppState& state);

// Appends to the eval-runs journal; a failure only prints "korvend eval run
// write failed for {run_id}: {error}" on standard error.
boost::asio::awaitable<void> store_eval_run_record(const AppState& state,
                                                   records::EvalSuiteRunRecord record);

}  // namespace korvend::daemon
