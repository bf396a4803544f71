#include "daemon/src/loops/loop_manager.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/src/async/runtime.hpp"
#include "base/src/log.hpp"
#include "base/src/stderr_line.hpp"
#include "core/src/loops/triggers.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/dashboard/nightly_checks.hpp"
#include "daemon/src/evals/nightly_regression.hpp"
#include "daemon/src/loops/nightly_run_days.hpp"
#include "daemon/src/loops/registry.hpp"
#include "daemon/src/loops/trigger_run.hpp"
#include "daemon/src/memory/consolidation.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

namespace {

constexpr char kLoopManagerLogTarget[] = "korvend_daemon::loops";

// The wait from `now_ms` until `wake_ms`, in milliseconds and within the
// bounds; compared unsigned, so a far-off time never wraps into the past.
std::chrono::milliseconds bounded_wait(std::uint64_t now_ms, std::uint64_t wake_ms) {
  std::uint64_t ahead = wake_ms > now_ms ? wake_ms - now_ms : 0;
  ahead = std::clamp<std::uint64_t>(ahead, kMinLoopWait.count(), kMaxLoopWait.count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(ahead));
}

// Whether a job that last started on `last` starts again on `today`: when it
// never started, or last started on an earlier day. A day just ahead of
// today is a clock stepped back or a time zone moved west across midnight:
// the job ran on that day already and waits for it to pass. A day further
// ahead is a clock that was wrong when the job ran; the job runs, and today
// becomes its day.
bool nightly_job_due(const std::optional<LocalDate>& last, LocalDate today) {
  return !last || *last < today || *last > add_days(today, 1);
}

}  // namespace

LoopTick loop_tick(LoopManager& manager, SystemTime now) {
  LoopTick tick;
  const LocalDateTime local = local_date_time(now);
  tick.today = local.date;
  const unsigned minutes = local.hour * 60 + local.minute;
  const std::uint64_t now_ms = loops::unix_ms(now);
  std::optional<std::uint64_t> wake = next_wake_ms(manager);
  std::lock_guard<std::mutex> lock(manager.mutex);
  for (const NightlyJob& job : manager.registry.nightly) {
    if (job.hour * 60 + job.minute <= minutes && nightly_job_due(job.last_fired, local.date)) {
      tick.due_jobs.push_back(job.label);
    }
    if (Result<SystemTime> next = next_local_time(now, job.hour, job.minute); next) {
      wake = std::min(wake.value_or(UINT64_MAX), loops::unix_ms(*next));
    }
  }
  if (wake) tick.wait = bounded_wait(now_ms, *wake);
  return tick;
}

Result<std::vector<NightlyCallback>> start_nightly_jobs(LoopManager& manager,
                                                        const std::filesystem::path& data_dir,
                                                        const LoopTick& tick) {
  NightlyRunDays days = nightly_run_days(manager);
  for (const std::string& label : tick.due_jobs) days[label] = tick.today;
  if (Status stored = write_nightly_run_days(data_dir, days); !stored) return fail(stored.error());

  std::vector<NightlyCallback> callbacks;
  std::lock_guard<std::mutex> lock(manager.mutex);
  for (NightlyJob& job : manager.registry.nightly) {
    if (std::ranges::find(tick.due_jobs, job.label) == tick.due_jobs.end()) continue;
    job.last_fired = tick.today;
    log::debug(kLoopManagerLogTarget, "firing nightly loop job",
               {{"label", job.label}, {"hour", job.hour}, {"minute", job.minute}});
    callbacks.push_back(job.callback);
  }
  return callbacks;
}

void restore_nightly_jobs(LoopManager& manager, const std::filesystem::path& data_dir) {
  Result<NightlyRunDays> days = read_nightly_run_days(data_dir);
  if (!days) {
    print_stderr_line(fmt::format("korvend nightly run days not read, jobs count as not run: {}",
                                  days.error().message()));
    return;
  }
  restore_nightly_run_days(manager, *days);
  for (const auto& [label, day] : nightly_run_days(manager)) {
    log::debug(kLoopManagerLogTarget, "nightly loop job last ran",
               {{"label", label}, {"day", local_date_text(day)}});
  }
}

boost::asio::awaitable<void> run_due_triggers(LoopManager& manager, std::uint64_t now_ms,
                                              TriggerRunner run) {
  for (const LoopTrigger& trigger : due_triggers(manager, now_ms)) {
    std::optional<TriggerRunStart> start = begin_trigger_run(manager, trigger.id);
    if (!start) continue;
    co_await run(trigger.id, std::move(start->label), std::move(start->prompt));
  }
}

boost::asio::awaitable<void> fire_trigger_run(AppState state, std::string id, std::string label,
                                              std::string prompt) {
  co_await run_loop_trigger(state, id, std::move(label), std::move(prompt));
  end_trigger_run(*state.loops, id);
  complete_trigger_run(*state.loops, id, loops::unix_now_ms());
}

FireOutcome fire_trigger(const AppState& state, const std::string& id) {
  if (std::optional<TriggerRunStart> start = begin_trigger_run(*state.loops, id)) {
    spawn(fire_trigger_run(state, id, std::move(start->label), std::move(start->prompt)),
          "loop trigger run");
    return FireOutcome::kFired;
  }
  std::optional<LoopTrigger> trigger = find_trigger(*state.loops, id);
  if (!trigger) return FireOutcome::kNotFound;
  // An active trigger that could not begin has a run in progress.
  if (trigger->status == records::LoopTriggerStatus::kActive) return FireOutcome::kAlreadyRunning;
  return FireOutcome::kNotActive;
}

boost::asio::awaitable<void> run_loop_manager(AppState state) {
  LoopManager& manager = *state.loops;
  const std::filesystem::path& data_dir = state.config->data_dir;
  auto restore = [&manager, &data_dir] { restore_nightly_jobs(manager, data_dir); };
  co_await run_blocking(restore);

  TriggerRunner run = [&state](std::string id, std::string label, std::string prompt) {
    return fire_trigger_run(state, std::move(id), std::move(label), std::move(prompt));
  };
  std::optional<LocalDate> failure_reported;  // the day a failed store was last reported
  for (;;) {
    co_await run_due_triggers(manager, loops::unix_now_ms(), run);
    LoopTick tick = loop_tick(manager, std::chrono::system_clock::now());
    if (!tick.due_jobs.empty()) {
      auto start = [&manager, &data_dir, &tick] {
        return start_nightly_jobs(manager, data_dir, tick);
      };
      Result<std::vector<NightlyCallback>> started = co_await run_blocking(start);
      if (started) {
        // Each job gets this task's copy of the state; the registry keeps none.
        for (const NightlyCallback& job : *started) job(state);
      } else if (failure_reported != tick.today) {
        failure_reported = tick.today;
        print_stderr_line(
            fmt::format("korvend nightly jobs {} wait until their run day can be stored: {}",
                        fmt::join(tick.due_jobs, ", "), started.error().message()));
      }
    }
    co_await manager.notifier.wait_for(tick.wait);
  }
}

std::vector<NightlyJob> nightly_jobs() {
  return {
      NightlyJob{"memory_consolidation", 3, 7, std::nullopt, start_memory_consolidation},
      NightlyJob{"dashboard_checks", 3, 12, std::nullopt, start_dashboard_checks},
      NightlyJob{"eval_regression", 3, 17, std::nullopt, start_eval_regression},
  };
}

}  // namespace korvend::daemon
