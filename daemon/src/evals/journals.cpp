/*
 * Ties the eval-run record type to its journal: the label, the path from the configuration and the
 * member that serves as key. The journal object is built anew on each call.
 */
#include "daemon/src/evals/journals.hpp"

#include <utility>

#include "daemon/src/config/service.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

using records::EvalSuiteRunRecord;

store::RunJournal<EvalSuiteRunRecord> eval_run_journal(const AppState& state) {
  return {"eval", state.config->eval_runs_path, &EvalSuiteRunRecord::run_id};
}

boost::asio::awaitable<Status> store_eval_run_record(const AppState& state,
                                                     EvalSuiteRunRecord record) {
  // A named local keeps the journal alive in the coroutine frame while the append is suspended.
  const store::RunJournal<EvalSuiteRunRecord> journal = eval_run_journal(state);
  co_return co_await journal.append_or_report(record);
}

}  // namespace korvend::daemon
