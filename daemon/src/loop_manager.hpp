// The loop manager: the registry of loop triggers and nightly jobs, and the
// task that fires them. The registry sits behind a plain mutex (never held
// across a wait); the notifier wakes the task when the registry changes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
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
  std::function<void()> job;  // holds its own copy of the state; starts its own task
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
  struct Locked {
    std::mutex mutex;
    LoopRegistry registry;
  };
  std::shared_ptr<Locked> registry = std::make_shared<Locked>();
  std::shared_ptr<Notifier> notifier = std::make_shared<Notifier>();
};

// A copy of the first trigger, in registry order, that is not paused and
// whose next fire time is set and not later than `now_ms`.
std::optional<LoopTrigger> first_due_trigger(const std::vector<LoopTrigger>& triggers,
                                             int64_t now_ms);

// The earliest next fire time of a trigger that is not paused, if any.
std::optional<int64_t> earliest_trigger_fire(const std::vector<LoopTrigger>& triggers);

// One pass of the loop manager at `now`: takes the nightly jobs whose local
// time has been reached and that have not fired on today's local date
// (recording the date), and returns them to be called outside the lock,
// together with the instant the task should wake next: the earlier of the
// next trigger firing and the next nightly time, never sooner than 50 ms
// after `now`; nullopt when there is nothing scheduled at all.
struct LoopTick {
  std::vector<std::function<void()>> due_jobs;
  std::optional<SystemTime> wake_at;
};
LoopTick loop_tick(LoopRegistry& registry, SystemTime now);

// Runs for the life of the process: each wake-up fires what is due, then
// sleeps until the next firing or until the notifier is signalled.
boost::asio::awaitable<void> run_loop_manager(AppState state, LoopManager manager);

// The three nightly jobs start-up registers, each holding a copy of `state`.
std::vector<NightlyJob> nightly_jobs(const AppState& state);

}  // namespace korvend::daemon
