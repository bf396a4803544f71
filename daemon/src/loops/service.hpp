// LoopManager: the registry of loop triggers and nightly jobs, and the
// notifier that wakes the loop-manager task when the registry changes.
//
// Thread-safety: the registry sits behind a plain mutex, held only for short
// sections and never across a wait. Jobs in the registry hold no copy of the
// daemon state: the loop-manager task hands its own copy to each job it
// fires, so the registry keeps nothing alive.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/src/async/notifier.hpp"
#include "base/src/clock.hpp"
#include "core/src/records/loop_trigger.hpp"

namespace korvend::daemon {

struct AppState;

// A job that fires once per local calendar day at hour:minute local time.
struct NightlyJob {
  std::string name;
  std::function<void(const AppState&)> job;  // starts its own task
  std::optional<LocalDate> last_fired;
  unsigned hour = 0;
  unsigned minute = 0;
};

using records::LoopTrigger;

struct LoopRegistry {
  std::vector<LoopTrigger> triggers;
  std::vector<NightlyJob> nightly_jobs;
};

struct LoopManager {
  std::mutex mutex;
  LoopRegistry registry;  // guarded by mutex
  Notifier notifier;
};

}  // namespace korvend::daemon
