// The operations on the loop registry (loops/service.hpp). Each takes the
// registry mutex for its whole step and copies what it returns; none waits.
// "First" means the first trigger or record in list order with the id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/loops/triggers.hpp"
#include "daemon/src/loops/nightly_run_days.hpp"
#include "daemon/src/loops/service.hpp"

namespace korvend::daemon {

// Run records kept; the oldest go first.
inline constexpr std::size_t kMaxLoopRuns = 1000;
// Run records the run list shows.
inline constexpr std::size_t kListedLoopRuns = 100;

// Appends the trigger and wakes the manager task to recompute its wait.
void add_trigger(LoopManager& manager, LoopTrigger trigger);

// new_loop_trigger of the body at `now_ms`, added when it passes the checks.
Result<LoopTrigger> create_trigger(LoopManager& manager, const loops::CreateLoopTriggerBody& body,
                                   std::uint64_t now_ms);

// Copies of the triggers due at `now_ms` (active, with a next fire time not
// later than now), in registry order.
std::vector<LoopTrigger> due_triggers(LoopManager& manager, std::uint64_t now_ms);

// What a run of a trigger needs, copied when it starts.
struct TriggerRunStart {
  std::string label;
  std::string prompt;
};
// Marks the first trigger with the id as running and gives its label and
// prompt; none when there is no such trigger, it is not active, or it is
// running already.
std::optional<TriggerRunStart> begin_trigger_run(LoopManager& manager, const std::string& id);

// Appends the record, dropping the oldest beyond kMaxLoopRuns.
void record_run_start(LoopManager& manager, LoopRunRecord record);

// Sets the end of the first record with the run id; nothing without one.
void finish_run_record(LoopManager& manager, const std::string& run_id, std::uint64_t finished_ms,
                       records::LoopRunStatus status, std::string result_summary,
                       std::optional<std::string> missing_record = std::nullopt);

// Takes the id out of the running set.
void end_trigger_run(LoopManager& manager, const std::string& id);

// Counts an ended run of the first trigger with the id at `now_ms`: it is
// completed (no next fire) once run_count reaches max_runs, whatever its
// status; otherwise its next fire time is computed from `now_ms`.
void complete_trigger_run(LoopManager& manager, const std::string& id, std::uint64_t now_ms);

// Sets the status of the first trigger with the id and wakes the manager
// task; false (and no wake-up) when there is none. The next fire time stays.
bool set_trigger_status(LoopManager& manager, const std::string& id,
                        records::LoopTriggerStatus status);

// Removes every trigger with the id and takes the id out of the running
// set; wakes the manager task and gives true when a trigger was removed.
// Its run records stay.
bool remove_trigger(LoopManager& manager, const std::string& id);

std::vector<LoopTrigger> list_triggers(LoopManager& manager);
// The triggers whose status is active.
std::uint64_t count_active_triggers(LoopManager& manager);
std::optional<LoopTrigger> find_trigger(LoopManager& manager, const std::string& id);

// The newest kListedLoopRuns records, newest first.
std::vector<LoopRunRecord> list_runs(LoopManager& manager);
std::optional<LoopRunRecord> find_run(LoopManager& manager, const std::string& run_id);

// The earliest next fire time of an active trigger, if any.
std::optional<std::uint64_t> next_wake_ms(LoopManager& manager);

// Appends a job that has not fired yet.
void register_nightly_job(LoopManager& manager, NightlyJob job);

// The local day each registered job last fired, by label; a job that has
// not fired is left out.
NightlyRunDays nightly_run_days(LoopManager& manager);

// Sets the day each registered job last fired to the one `days` gives for
// its label; jobs it does not name keep theirs.
void restore_nightly_run_days(LoopManager& manager, const NightlyRunDays& days);

}  // namespace korvend::daemon
