// The loop manager: the long-lived task that runs the triggers that are due,
// one after another, fires each nightly job once per local calendar day and
// then sleeps until the next firing or until the registry changes; and
// fire_trigger_run, the sequence that runs one trigger and settles its
// counters, shared by the task and the fire route.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/src/clock.hpp"
#include "base/src/error.hpp"
#include "daemon/src/loops/service.hpp"

namespace korvend::daemon {

// The bounds of the manager's wait. Wake-up instants are wall-clock times
// but the wait runs on the steady clock, so the upper bound keeps a suspend
// or a clock change from delaying nightly jobs and clock triggers by more
// than a minute.
inline constexpr std::chrono::milliseconds kMinLoopWait{50};
inline constexpr std::chrono::milliseconds kMaxLoopWait{60'000};

// What one pass at `now` finds of the nightly jobs, and its wait. Reads the
// registry only.
struct LoopTick {
  // The local date at `now`.
  LocalDate today;
  // The labels of the jobs whose local time has been reached and that last
  // fired before `today` (or never, or on a day more than one day ahead of
  // it: a wrong clock), in table order. start_nightly_jobs starts them.
  std::vector<std::string> due_jobs;
  // Until the earliest next fire time of an active trigger or the next
  // nightly time, within kMinLoopWait and kMaxLoopWait (the least when that
  // time has passed already: an overdue trigger was still running).
  std::chrono::milliseconds wait{kMaxLoopWait};
};
LoopTick loop_tick(LoopManager& manager, SystemTime now);

using NightlyCallback = std::function<void(const AppState&)>;

// Blocking (one file write). Stores `tick.today` as the run day of the due
// jobs in the data directory (nightly_run_days.hpp), then records it as the
// day they fired, writes "firing nightly loop job" at debug level for each
// and gives their callbacks, in table order, for the caller to call after
// the registry lock is released. The day is stored before a job starts, so a
// job cut off by a crash does not run again on that day.
//
// When the day cannot be stored, no job is marked and the error comes back:
// the jobs stay due and the next pass (within kMaxLoopWait) tries again. A
// job never runs without its day stored, so a failed write cannot make a
// restart run it a second time that day, and it waits only as long as the
// disk stays full.
Result<std::vector<NightlyCallback>> start_nightly_jobs(LoopManager& manager,
                                                        const std::filesystem::path& data_dir,
                                                        const LoopTick& tick);

// Blocking. Sets the day each registered job last fired from the data
// directory, "nightly loop job last ran" at debug level for each. A file
// that cannot be read is reported on standard error and ignored: the jobs
// then count as not run, as on a first start, and the next start of a job
// replaces the file.
void restore_nightly_jobs(LoopManager& manager, const std::filesystem::path& data_dir);

// Runs one trigger: the caller has had its label and prompt from a
// successful begin_trigger_run.
using TriggerRunner = std::function<boost::asio::awaitable<void>(std::string id, std::string label,
                                                                 std::string prompt)>;

// The trigger step of a pass: each trigger due at `now_ms`, in registry
// order, is begun and awaited through `run` before the next is looked at; a
// trigger that cannot begin (running elsewhere, paused meanwhile) is skipped.
boost::asio::awaitable<void> run_due_triggers(LoopManager& manager, std::uint64_t now_ms,
                                              TriggerRunner run);

// run_loop_trigger to its end, then the trigger leaves the running set and
// its run is counted at the current time (complete_trigger_run).
boost::asio::awaitable<void> fire_trigger_run(AppState state, std::string id, std::string label,
                                              std::string prompt);

// What a request to fire a trigger came to.
enum class FireOutcome { kFired, kNotFound, kAlreadyRunning, kNotActive };
// Begins the trigger's run and starts fire_trigger_run as a detached task
// without waiting for it; otherwise tells why it cannot run.
FireOutcome fire_trigger(const AppState& state, const std::string& id);

// Runs for the life of the process: restores the nightly jobs' run days,
// then passes of due triggers, nightly jobs and a wait, as above. A day that
// cannot be stored is reported on standard error once per local day.
boost::asio::awaitable<void> run_loop_manager(AppState state);

// The three nightly jobs start-up registers, in table order.
std::vector<NightlyJob> nightly_jobs();

}  // namespace korvend::daemon
