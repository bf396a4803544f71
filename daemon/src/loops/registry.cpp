/*
 * Keeps loop triggers, their run records and the nightly jobs in memory, with one mutex around
 * each operation. A trigger's run passes through begin_trigger_run, which claims the id in the
 * running set, then end_trigger_run, which frees it, and complete_trigger_run, which counts the
 * run and sets the next fire time. The run's record is appended and finished separately, found by
 * its own id. Adding, removing or changing the status of a trigger also notifies the manager,
 * after the lock is released.
 */
#include "daemon/src/loops/registry.hpp"

#include <algorithm>
#include <utility>

namespace korvend::daemon {

namespace {

using records::LoopTriggerStatus;
using Lock = std::lock_guard<std::mutex>;

bool active(const LoopTrigger& t) { return t.status == LoopTriggerStatus::kActive; }

// The pointer leads into the trigger vector, so it holds only while the caller keeps the mutex: an
// append or an erase may move the elements. Callers that hand a trigger out copy it.
LoopTrigger* first_trigger(LoopRegistry& registry, const std::string& id) {
  auto it = std::ranges::find(registry.triggers, id, &LoopTrigger::id);
  return it == registry.triggers.end() ? nullptr : &*it;
}

}  // namespace

void add_trigger(LoopManager& manager, LoopTrigger trigger) {
  {
    Lock lock(manager.mutex);
    manager.registry.triggers.push_back(std::move(trigger));
  }
  // Notified outside the block so that a woken task does not find the mutex still held.
  manager.notifier.notify_one();
}

Result<LoopTrigger> create_trigger(LoopManager& manager, const loops::CreateLoopTriggerBody& body,
                                   std::uint64_t now_ms) {
  Result<LoopTrigger> made = loops::new_loop_trigger(body, now_ms);
  // Passes a copy, since the same trigger is returned to the caller. A body that fails the checks
  // adds nothing and wakes nobody.
  if (made) add_trigger(manager, *made);
  return made;
}

std::vector<LoopTrigger> due_triggers(LoopManager& manager, std::uint64_t now_ms) {
  Lock lock(manager.mutex);
  std::vector<LoopTrigger> due;
  for (const LoopTrigger& t : manager.registry.triggers) {
    // The running set is not consulted, so a trigger whose run is still in progress stays due
    // until that run completes; begin_trigger_run is what refuses the second start.
    if (active(t) && t.next_fire_ms && *t.next_fire_ms <= now_ms) due.push_back(t);
  }
  return due;
}

std::optional<TriggerRunStart> begin_trigger_run(LoopManager& manager, const std::string& id) {
  Lock lock(manager.mutex);
  LoopTrigger* trigger = first_trigger(manager.registry, id);
  if (trigger == nullptr || !active(*trigger)) return std::nullopt;
  // The insert is both test and claim: its second member is false when the id was already there,
  // so of two callers under the mutex only one gets a start. The claim lasts until end_trigger_run
  // or remove_trigger erases it.
  if (!manager.registry.running.insert(id).second) return std::nullopt;
  return TriggerRunStart{trigger->label, trigger->prompt};
}

void record_run_start(LoopManager& manager, LoopRunRecord record) {
  Lock lock(manager.mutex);
  std::deque<LoopRunRecord>& runs = manager.registry.runs;
  runs.push_back(std::move(record));
  while (runs.size() > kMaxLoopRuns) runs.pop_front();
}

void finish_run_record(LoopManager& manager, const std::string& run_id, std::uint64_t finished_ms,
                       records::LoopRunStatus status, std::string result_summary,
                       std::optional<std::string> missing_record) {
  Lock lock(manager.mutex);
  std::deque<LoopRunRecord>& runs = manager.registry.runs;
  auto it = std::ranges::find(runs, run_id, &LoopRunRecord::id);
  // The record may already have been pushed out by newer ones; its end is then dropped.
  if (it == runs.end()) return;
  it->finished_ms = finished_ms;
  it->status = status;
  it->result_summary = std::move(result_summary);
  it->missing_record = std::move(missing_record);
}

void end_trigger_run(LoopManager& manager, const std::string& id) {
  Lock lock(manager.mutex);
  manager.registry.running.erase(id);
}

void complete_trigger_run(LoopManager& manager, const std::string& id, std::uint64_t now_ms) {
  Lock lock(manager.mutex);
  LoopTrigger* trigger = first_trigger(manager.registry, id);
  // The trigger may have been removed while its run was in progress.
  if (trigger == nullptr) return;
  ++trigger->run_count;
  // Compared after the increment: with max_runs 3, the run that raises the count from 2 to 3
  // completes the trigger. Without max_runs there is no limit.
  if (trigger->max_runs && trigger->run_count >= *trigger->max_runs) {
    trigger->status = LoopTriggerStatus::kCompleted;
    trigger->next_fire_ms.reset();
  } else {
    // Leaves the status alone, so a trigger paused during its run gets a new fire time but stays
    // paused.
    trigger->next_fire_ms = loops::compute_next_fire_ms(trigger->schedule, now_ms);
  }
}

bool set_trigger_status(LoopManager& manager, const std::string& id, LoopTriggerStatus status) {
  {
    Lock lock(manager.mutex);
    LoopTrigger* trigger = first_trigger(manager.registry, id);
    if (trigger == nullptr) return false;
    trigger->status = status;
  }
  manager.notifier.notify_one();
  return true;
}

bool remove_trigger(LoopManager& manager, const std::string& id) {
  std::size_t removed = 0;
  {
    Lock lock(manager.mutex);
    removed = std::erase_if(manager.registry.triggers,
                            [&id](const LoopTrigger& t) { return t.id == id; });
    // Erased even when no trigger matched; otherwise a trigger added later under the same id could
    // be refused as already running.
    manager.registry.running.erase(id);
  }
  if (removed == 0) return false;
  manager.notifier.notify_one();
  return true;
}

std::vector<LoopTrigger> list_triggers(LoopManager& manager) {
  Lock lock(manager.mutex);
  return manager.registry.triggers;
}

std::uint64_t count_active_triggers(LoopManager& manager) {
  Lock lock(manager.mutex);
  std::uint64_t active = 0;
  for (const LoopTrigger& trigger : manager.registry.triggers) {
    // The counter hides the helper function of the same name here, so the status is compared
    // directly.
    if (trigger.status == records::LoopTriggerStatus::kActive) ++active;
  }
  return active;
}

std::optional<LoopTrigger> find_trigger(LoopManager& manager, const std::string& id) {
  Lock lock(manager.mutex);
  LoopTrigger* trigger = first_trigger(manager.registry, id);
  if (trigger == nullptr) return std::nullopt;
  return *trigger;
}

std::vector<LoopRunRecord> list_runs(LoopManager& manager) {
  Lock lock(manager.mutex);
  const std::deque<LoopRunRecord>& runs = manager.registry.runs;
  std::size_t count = std::min(runs.size(), kListedLoopRuns);
  // Records are stored oldest first, so reverse iterators give the newest first; the count is
  // capped at the size to keep the end iterator within the deque.
  return std::vector<LoopRunRecord>(runs.rbegin(), runs.rbegin() + static_cast<long>(count));
}

std::optional<LoopRunRecord> find_run(LoopManager& manager, const std::string& run_id) {
  Lock lock(manager.mutex);
  const std::deque<LoopRunRecord>& runs = manager.registry.runs;
  auto it = std::ranges::find(runs, run_id, &LoopRunRecord::id);
  if (it == runs.end()) return std::nullopt;
  return *it;
}

std::optional<std::uint64_t> next_wake_ms(LoopManager& manager) {
  Lock lock(manager.mutex);
  std::optional<std::uint64_t> earliest;
  for (const LoopTrigger& t : manager.registry.triggers) {
    // Skips what due_triggers would skip as well, so a paused trigger with an old fire time does
    // not cause a wake-up that finds nothing due.
    if (!active(t) || !t.next_fire_ms) continue;
    if (!earliest || *t.next_fire_ms < *earliest) earliest = t.next_fire_ms;
  }
  return earliest;
}

void register_nightly_job(LoopManager& manager, NightlyJob job) {
  Lock lock(manager.mutex);
  // Discards any day the caller filled in; a stored day comes in through restore_nightly_run_days,
  // which therefore has to run after the jobs are registered.
  job.last_fired.reset();
  manager.registry.nightly.push_back(std::move(job));
}

NightlyRunDays nightly_run_days(LoopManager& manager) {
  Lock lock(manager.mutex);
  NightlyRunDays days;
  for (const NightlyJob& job : manager.registry.nightly) {
    // If two jobs share a label, emplace keeps the day of the first one that has fired.
    if (job.last_fired) days.emplace(job.label, *job.last_fired);
  }
  return days;
}

void restore_nightly_run_days(LoopManager& manager, const NightlyRunDays& days) {
  Lock lock(manager.mutex);
  for (NightlyJob& job : manager.registry.nightly) {
    // Walks the registered jobs rather than the days, so a day whose label matches no job is
    // ignored.
    if (auto day = days.find(job.label); day != days.end()) job.last_fired = day->second;
  }
}

}  // namespace korvend::daemon
