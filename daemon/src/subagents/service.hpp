// The subagents folder: scoped subagent runs (a plan's tasks executed as
// child sessions), agent handoffs and the subagent-runs journal. It has no
// service object; its interface is:
//
//   run_scoped_subagents, cancel_subagent_run,
//   subagent_run_page, find_subagent_run   (runs.hpp)
//   handoff_transfer, strategy_handoff      (handoff.hpp)
//
// Thread-safety: coroutines for any task of the runtime; a run executes on
// the caller's task. A running run is an entry of the RunRegistry
// (RunKind::kSubagent, by session id), whose lock it takes for one insert or
// removal at a time; its child sessions run without a session run slot.
// The journal is appended and read on the blocking pool and takes no lock
// of the daemon state. No lock is held across another.
#pragma once

#include "daemon/src/subagents/handoff.hpp"
#include "daemon/src/subagents/limits.hpp"
