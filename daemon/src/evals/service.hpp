// EvalStore: what the eval subsystem shares across requests — the lock that
// serialises rewrites of the regression suite file. The paths of
// `eval_runs.jsonl` and `regression.suite.json` are in DaemonConfig.
//
// Thread-safety: `regression_lock` is an AsyncMutex held across the whole
// read-modify-replace of a promote (it spans awaits); it is taken alone,
// never together with another lock of the state. Readers of the suite file
// take no lock: the file is only ever replaced by a rename.
#pragma once

#include "base/src/async/async_mutex.hpp"

namespace korvend::daemon {

struct EvalStore {
  AsyncMutex regression_lock;
};

}  // namespace korvend::daemon
