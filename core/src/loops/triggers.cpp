/*
 * Validates the body of a new loop trigger, builds the trigger and works out when a schedule next
 * fires, in Unix milliseconds. new_loop_trigger runs the checks before it fills in anything, then
 * uses one `now_ms` both as creation time and as the base of the first fire time. Clock schedules
 * go through the local calendar and back to an instant; interval schedules are plain sums.
 * Additions to a time saturate, so a huge value cannot wrap into the past.
 */
#include "core/src/loops/triggers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <variant>
#include <vector>

#include "base/src/arithmetic.hpp"
#include "base/src/clock.hpp"
#include "base/src/ids.hpp"

namespace korvend::loops {

namespace {

constexpr std::uint64_t kClockMarginMs = 60'000;
constexpr std::uint64_t kDayMs = 86'400'000;
constexpr std::uint32_t kMaxRunsLimit = 1000;

SystemTime instant_of(std::uint64_t ms) {
  // Clamped before the cast, since a larger value would turn negative as a signed number.
  constexpr auto kLatest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return from_unix_ms(static_cast<std::int64_t>(std::min(ms, kLatest)));
}

// The first occurrence of hour:minute local time on `today` or, when a clock
// change skips it there, on the next date where it exists.
std::optional<std::uint64_t> first_local_occurrence(LocalDate today, unsigned hour,
                                                    unsigned minute) {
  // A zone skips at most one calendar day, so three dates always hold one.
  for (int k = 0; k < 3; ++k) {
    std::vector<SystemTime> instants = local_time_instants(add_days(today, k), hour, minute);
    // A time that occurs twice has two instants, and the front one is the earlier.
    if (!instants.empty()) return unix_ms(instants.front());
  }
  return std::nullopt;
}

std::optional<std::string> first_failed_check(const CreateLoopTriggerBody& body) {
  if (const auto* clock = std::get_if<records::ClockSchedule>(&body.schedule)) {
    if (clock->hour > 23 || clock->minute > 59) return "clock loop hour/minute is out of range";
  }
  if (const auto* interval = std::get_if<records::IntervalSchedule>(&body.schedule)) {
    if (interval->secs < kMinIntervalSecs) {
      return fmt::format("interval loop must be at least {} seconds", kMinIntervalSecs);
    }
  }
  // A manual trigger may leave max_runs out, but a value it does give still has to pass the range
  // check below.
  bool manual = std::holds_alternative<records::ManualSchedule>(body.schedule);
  if (!manual && !body.max_runs) return "periodic loop requires max_runs";
  if (body.max_runs && (*body.max_runs < 1 || *body.max_runs > kMaxRunsLimit)) {
    return fmt::format("max_runs must be between 1 and {}", kMaxRunsLimit);
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t unix_ms(SystemTime t) {
  // A time before 1970 is negative and would become a huge number in the unsigned cast, so it is
  // raised to 0 first.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(to_unix_ms(t), 0));
}

std::uint64_t unix_now_ms() { return unix_ms(std::chrono::system_clock::now()); }

Result<LoopTrigger> new_loop_trigger(const CreateLoopTriggerBody& body, std::uint64_t now_ms) {
  if (std::optional<std::string> failed = first_failed_check(body)) {
    return fail(std::move(*failed));
  }
  LoopTrigger trigger;
  trigger.id = uuid_v4();
  trigger.label = body.label;
  trigger.prompt = body.prompt;
  trigger.schedule = body.schedule;
  trigger.max_runs = body.max_runs;
  trigger.run_count = 0;
  trigger.status = records::LoopTriggerStatus::kActive;
  trigger.next_fire_ms = compute_next_fire_ms(body.schedule, now_ms);
  trigger.created_ms = now_ms;
  return trigger;
}

std::optional<std::uint64_t> compute_next_fire_ms(const LoopSchedule& schedule,
                                                  std::uint64_t now_ms) {
  if (const auto* interval = std::get_if<records::IntervalSchedule>(&schedule)) {
    return saturating_add(now_ms, saturating_mul(interval->secs, 1000));
  }
  const auto* clock = std::get_if<records::ClockSchedule>(&schedule);
  if (clock == nullptr) return std::nullopt;
  // Repeated from first_failed_check because this function can be called directly with a schedule
  // that never went through the checks.
  if (clock->hour > 23 || clock->minute > 59) return std::nullopt;
  LocalDate today = local_date_time(instant_of(now_ms)).date;
  std::optional<std::uint64_t> candidate =
      first_local_occurrence(today, clock->hour, clock->minute);
  // No zone of the tz database skips three days in a row; should one, the
  // trigger still fires a day from now rather than never.
  if (!candidate) return saturating_add(now_ms, kDayMs);
  // The comparison is strict: for 09:00, a now of 08:58:59 still gets today, while 08:59:00 gets
  // the next day.
  if (*candidate > saturating_add(now_ms, kClockMarginMs)) return candidate;
  // The day is added to the instant, not to the local date, so the local hour shifts across a
  // clock change: 03:00 EST on the eve of New York's spring change is followed by 04:00 EDT.
  return saturating_add(*candidate, kDayMs);
}

}  // namespace korvend::loops
