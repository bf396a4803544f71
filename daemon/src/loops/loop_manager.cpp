#include "daemon/src/loops/loop_manager.hpp"

#include <algorithm>
#include <chrono>

#include "daemon/src/evals/nightly_regression.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

namespace {

constexpr auto kMinimumSleep = std::chrono::milliseconds(50);

}  // namespace

namespace {

bool paused(const LoopTrigger& t) { return t.status == records::LoopTriggerStatus::kPaused; }

}  // namespace

std::optional<LoopTrigger> first_due_trigger(const std::vector<LoopTrigger>& triggers,
                                             int64_t now_ms) {
  for (const LoopTrigger& t : triggers) {
    if (paused(t) || !t.next_fire_ms) continue;
    if (static_cast<int64_t>(*t.next_fire_ms) <= now_ms) return t;
  }
  return std::nullopt;
}

std::optional<int64_t> earliest_trigger_fire(const std::vector<LoopTrigger>& triggers) {
  std::optional<int64_t> first;
  for (const LoopTrigger& t : triggers) {
    if (paused(t) || !t.next_fire_ms) continue;
    int64_t at = static_cast<int64_t>(*t.next_fire_ms);
    if (!first || at < *first) first = at;
  }
  return first;
}

LoopTick loop_tick(LoopRegistry& registry, SystemTime now) {
  LoopTick tick;
  LocalDateTime local = local_date_time(now);
  std::optional<SystemTime> wake;
  auto earliest = [&wake](SystemTime t) {
    if (!wake || t < *wake) wake = t;
  };
  for (NightlyJob& job : registry.nightly_jobs) {
    bool reached = local.hour > job.hour || (local.hour == job.hour && local.minute >= job.minute);
    if (reached && job.last_fired != local.date) {
      job.last_fired = local.date;
      tick.due_jobs.push_back(job.job);
    }
    if (Result<SystemTime> next = next_local_time(now, job.hour, job.minute); next) {
      earliest(*next);
    }
  }
  if (std::optional<int64_t> due = earliest_trigger_fire(registry.triggers)) {
    earliest(from_unix_ms(*due));
  }
  if (wake) tick.wake_at = std::max(*wake, now + kMinimumSleep);
  return tick;
}

boost::asio::awaitable<void> run_loop_manager(AppState state) {
  LoopManager& manager = *state.loops;
  for (;;) {
    LoopTick tick;
    {
      std::lock_guard<std::mutex> lock(manager.mutex);
      tick = loop_tick(manager.registry, std::chrono::system_clock::now());
    }
    // Each job gets this task's copy of the state; the registry keeps none.
    for (const auto& job : tick.due_jobs) job(state);
    if (!tick.wake_at) {
      co_await manager.notifier.wait();
      continue;
    }
    auto delay = *tick.wake_at - std::chrono::system_clock::now();
    co_await manager.notifier.wait_for(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::max<std::chrono::system_clock::duration>(delay, kMinimumSleep)));
  }
}

namespace {

// Until their subsystems land, these jobs do nothing when they fire.
void nightly_job(const AppState&) {}

}  // namespace

std::vector<NightlyJob> nightly_jobs() {
  return {
      NightlyJob{"memory_consolidation", nightly_job, std::nullopt, 3, 7},
      NightlyJob{"dashboard_checks", nightly_job, std::nullopt, 3, 12},
      NightlyJob{"eval_regression", start_eval_regression, std::nullopt, 3, 17},
  };
}

}  // namespace korvend::daemon
