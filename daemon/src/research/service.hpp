// The research folder: research runs started from the API, their abort and
// the research-runs journal. It has no service object; its interface is
// (runs.hpp):
//
//   run_research_task     executes one run, streaming its messages
//   cancel_research_run   aborts a running run
//   research_run_page, find_research_run   read the journal
//
// Thread-safety: coroutines for any task of the runtime. A running run is
// an entry of the RunRegistry (RunKind::kResearch, by run id), whose lock
// it takes for one insert or removal at a time; the run's tools go through
// the tool executor like every tool call. The journal is appended and read
// on the blocking pool and takes no lock of the daemon state. No lock is
// held across another.
#pragma once

#include "daemon/src/research/limits.hpp"
#include "daemon/src/research/runs.hpp"
