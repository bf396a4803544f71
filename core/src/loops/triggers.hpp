// Loop triggers before they reach the registry: the body that creates one,
// the checks it must pass, and when a schedule next fires.
//
// Pure functions over plain values; local time is read through base/clock
// (the TZ variable first), so they are safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/src/clock.hpp"
#include "base/src/error.hpp"
#include "base/src/json_record.hpp"
#include "core/src/records/loop_trigger.hpp"
#include "core/src/records/unions.hpp"

namespace korvend::loops {

using records::LoopSchedule;
using records::LoopTrigger;

// What a client sends to create a trigger. Other keys are ignored.
struct CreateLoopTriggerBody {
  std::string label;
  std::string prompt;
  LoopSchedule schedule;
  std::optional<std::uint32_t> max_runs;  // absent or null: no limit
};
constexpr auto json_record(json::Tag<CreateLoopTriggerBody>) {
  using B = CreateLoopTriggerBody;
  return json::record<B>("CreateLoopTriggerBody", json::required("label", &B::label),
                         json::required("prompt", &B::prompt),
                         json::required("schedule", &B::schedule),
                         json::defaulted("max_runs", &B::max_runs));
}

// The shortest interval a trigger may have, in seconds.
inline constexpr std::uint64_t kMinIntervalSecs = 10;

// Milliseconds since the Unix epoch at `t`, and now; 0 for an earlier time.
std::uint64_t unix_ms(SystemTime t);
std::uint64_t unix_now_ms();

// The body checked and made a new active trigger created at `now_ms`, or the
// error of the first check it fails, in this order: "clock loop
// hour/minute is out of range", "interval loop must be at least 10
// seconds", "periodic loop requires max_runs", "max_runs must be between 1
// and 1000".
Result<LoopTrigger> new_loop_trigger(const CreateLoopTriggerBody& body, std::uint64_t now_ms);

// When the schedule next fires after a run ending (or a trigger made) at
// `now_ms`:
// - interval: `secs` after now; a time past the largest number of
//   milliseconds saturates to it, which is never due;
// - manual: never (none);
// - clock: today's local hour:minute, or the same instant plus 86,400 s
//   when that is not more than a minute after now. A local time that a
//   clock change skips today takes the next date on which it exists; one
//   that occurs twice takes its earlier instant. None only for an hour over
//   23 or a minute over 59.
std::optional<std::uint64_t> compute_next_fire_ms(const LoopSchedule& schedule,
                                                  std::uint64_t now_ms);

}  // namespace korvend::loops
