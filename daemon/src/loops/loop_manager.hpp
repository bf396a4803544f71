// The loop manager's passes: which triggers and nightly jobs are due, and the
// task that fires them (the registry itself: loops/service.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/src/clock.hpp"
#include "daemon/src/loops/service.hpp"

namespace korvend::daemon {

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
  std::vector<std::function<void(const AppState&)>> due_jobs;
  std::optional<SystemTime> wake_at;
};
LoopTick loop_tick(LoopRegistry& registry, SystemTime now);

// Runs for the life of the process: each wake-up fires what is due, then
// sleeps until the next firing or until the notifier is signalled.
boost::asio::awaitable<void> run_loop_manager(AppState state);

// The three nightly jobs start-up registers.
std::vector<NightlyJob> nightly_jobs();

}  // namespace korvend::daemon
