// The eval-runs journal (`evals/eval_runs.jsonl`, a store::RunJournal) at the
// path the daemon state holds, with its appends, reads and run lists.
//
// The journal is read whole on each call, on the blocking pool; nothing is
// cached. Appends take no lock of the state: each line reaches an
// append-mode file in one write. Coroutines for any task of the runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/src/error.hpp"
#include "core/src/records/eval_run.hpp"
#include "daemon/src/store/run_journal.hpp"

namespace korvend::daemon {

struct AppState;

// The eval-runs journal of the state, keyed by run id.
store::RunJournal<records::EvalSuiteRunRecord> eval_run_journal(const AppState& state);

// Appends to the eval-runs journal; a failure prints "korvend eval run
// write failed for {run_id}: {error}" on standard error and is returned.
boost::asio::awaitable<Status> store_eval_run_record(const AppState& state,
                                                     records::EvalSuiteRunRecord record);

}  // namespace korvend::daemon
