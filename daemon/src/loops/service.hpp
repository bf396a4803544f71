// LoopManager: the registry of loop triggers, their run records and the
// nightly jobs, and the notifier that wakes the loop-manager task when a
// trigger is added, paused, resumed or removed. The registry lives in memory
// only and a restart forgets it, except the day each nightly job last fired,
// which the loop-manager task also keeps in the data directory
// (loops/nightly_run_days.hpp) and restores when it starts.
//
// Thread-safety: the registry sits behind a plain mutex, held only for
// in-memory steps and never across a wait, a store call or a job's start.
// Nightly jobs in the registry hold no copy of the daemon state: the
// loop-manager task hands its own copy to each job it fires, so the registry
// keeps nothing alive. The operations are in loops/registry.hpp.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/src/async/notifier.hpp"
#include "base/src/clock.hpp"
#include "core/src/records/loop_run.hpp"
#include "core/src/records/loop_trigger.hpp"

namespace korvend::daemon {

struct AppState;

// A job that fires once per local calendar day, on the first pass of the
// loop manager at or after hour:minute local time, also across restarts.
struct NightlyJob {
  std::string label;
  unsigned hour = 0;
  unsigned minute = 0;
  std::optional<LocalDate> last_fired;
  std::function<void(const AppState&)> callback;  // starts the job's own task and returns
};

using records::LoopRunRecord;
using records::LoopTrigger;

struct LoopRegistry {
  std::vector<LoopTrigger> triggers;  // creation order; lookups take the first match
  std::deque<LoopRunRecord> runs;     // oldest first, the newest kMaxLoopRuns kept
  std::vector<NightlyJob> nightly;    // table order
  std::set<std::string> running;      // ids of triggers whose run is in progress
};

struct LoopManager {
  std::mutex mutex;
  LoopRegistry registry;  // guarded by mutex
  Notifier notifier;
};

}  // namespace korvend::daemon
