/*
 * Exercises trigger creation and fire times with fixed values of now, so no result depends on when
 * the tests run. Where a clock schedule is turned into local time, the test sets TZ first, because
 * the code under test reads the zone from there. The creation tests cover the checks and the
 * fields of the new trigger; the fire time tests call compute_next_fire_ms directly, including
 * with schedules that creation would reject.
 */
#include "core/src/loops/triggers.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "base/src/clock.hpp"
#include "base/src/ids.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/time_zone.hpp"

namespace korvend::loops {
namespace {

using korvend::testing::ScopedEnv;
using korvend::testing::utc;
using records::ClockSchedule;
using records::IntervalSchedule;
using records::ManualSchedule;

// Casts without clamping, which suits the dates used here, all after 1970.
std::uint64_t ms(SystemTime t) { return static_cast<std::uint64_t>(to_unix_ms(t)); }

TEST(NewLoopTriggerTest, ChecksInOrderWithTheFirstFailureAnswering) {
  struct Case {
    LoopSchedule schedule;
    std::optional<std::uint32_t> max_runs;
    std::optional<std::string> error;  // none: accepted
  };
  const std::string hour = "clock loop hour/minute is out of range";
  const std::string interval = "interval loop must be at least 10 seconds";
  const std::string periodic = "periodic loop requires max_runs";
  const std::string max_runs = "max_runs must be between 1 and 1000";
  // The limits are tried from both sides: 9 and 10 seconds, 23:59 against 24:00 and 00:60, and 0,
  // 1, 1000 and 1001 runs. Cases that break two rules at once pin the order of the checks.
  const Case cases[] = {
      {IntervalSchedule{10}, 3, std::nullopt},
      {IntervalSchedule{9}, 3, interval},
      {IntervalSchedule{5}, std::nullopt, interval},  // before the max_runs checks
      {IntervalSchedule{600}, std::nullopt, periodic},
      {IntervalSchedule{10}, 0, max_runs},
      {ClockSchedule{23, 59}, 1, std::nullopt},
      {ClockSchedule{24, 0}, 1, hour},
      {ClockSchedule{0, 60}, 1, hour},
      {ClockSchedule{24, 0}, std::nullopt, hour},  // only the hour is reported
      {ClockSchedule{9, 0}, std::nullopt, periodic},
      {ClockSchedule{9, 0}, 1001, max_runs},
      {ManualSchedule{}, std::nullopt, std::nullopt},
      {ManualSchedule{}, 1, std::nullopt},
      {ManualSchedule{}, 1000, std::nullopt},
      {ManualSchedule{}, 0, max_runs},
      {ManualSchedule{}, 1001, max_runs},
  };
  // Accepted clock cases go on to compute a fire time, which reads the local zone.
  ScopedEnv tz("TZ", "UTC");
  for (const Case& c : cases) {
    CreateLoopTriggerBody body{"label", "prompt", c.schedule, c.max_runs};
    auto made = new_loop_trigger(body, 1'000'000);
    // The cases have no names, so the schedule as JSON identifies them in a failure message.
    std::string kind = json::to_value(c.schedule).dump();
    if (c.error) {
      ASSERT_FALSE(made) << kind;
      EXPECT_EQ(made.error().message(), *c.error) << kind;
    } else {
      // The streamed part is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(made) << kind << ": " << made.error().message();
    }
  }
}

TEST(NewLoopTriggerTest, BuildsAnActiveTriggerFromTheBodyUnchanged) {
  const std::uint64_t now = ms(utc(2026, 12, 14, 8, 0));
  // An empty label and a padded prompt are accepted and must come back as given, neither rejected
  // nor trimmed.
  auto manual = new_loop_trigger({"", " p ", ManualSchedule{}, std::nullopt}, now);
  ASSERT_TRUE(manual);
  EXPECT_TRUE(is_uuid(manual->id));
  EXPECT_EQ(manual->label, "");
  EXPECT_EQ(manual->prompt, " p ");
  EXPECT_EQ(manual->max_runs, std::nullopt);
  EXPECT_EQ(manual->run_count, 0u);
  EXPECT_EQ(manual->status, records::LoopTriggerStatus::kActive);
  EXPECT_EQ(manual->next_fire_ms, std::nullopt);
  EXPECT_EQ(manual->created_ms, now);

  // An interval trigger is first due a whole interval after its creation.
  auto interval = new_loop_trigger({"i", "p", IntervalSchedule{10}, 2}, now);
  ASSERT_TRUE(interval);
  EXPECT_EQ(interval->next_fire_ms, now + 10'000);
  EXPECT_EQ(interval->max_runs, 2u);
  EXPECT_NE(interval->id, manual->id);

  // Needed from here on only: the manual and interval triggers above do not read local time.
  ScopedEnv tz("TZ", "UTC");
  auto clock = new_loop_trigger({"c", "p", ClockSchedule{9, 0}, 1}, now);
  ASSERT_TRUE(clock);
  // Now is 08:00, more than a minute before 09:00, so the first run falls on the same day.
  EXPECT_EQ(clock->next_fire_ms, ms(utc(2026, 12, 14, 9, 0)));
}

TEST(ComputeNextFireTest, ClockTimesInFixedZones) {
  struct Case {
    const char* what;
    std::string tz;
    ClockSchedule at;
    SystemTime now;
    SystemTime expected;
  };
  // Expected times are in UTC. For the skipped time, 05:00 UTC is midnight in New York on 14
  // March; 02:30 does not exist on that date, so the search moves to the 15th, where 02:30 EDT is
  // 06:30 UTC. In the last case 03:00 EST, 08:00 UTC, has already passed on the 13th, and 86,400 s
  // later it is again 08:00 UTC.
  const Case cases[] = {
      {"a minute or less before: tomorrow",
       "UTC",
       {9, 0},
       utc(2026, 12, 14, 8, 59, 30),
       utc(2026, 12, 15, 9, 0)},
      {"exactly a minute before: tomorrow",
       "UTC",
       {9, 0},
       utc(2026, 12, 14, 8, 59, 0),
       utc(2026, 12, 15, 9, 0)},
      {"more than a minute before: today",
       "UTC",
       {9, 0},
       utc(2026, 12, 14, 8, 58, 59),
       utc(2026, 12, 14, 9, 0)},
      {"past: tomorrow", "UTC", {9, 0}, utc(2026, 12, 14, 17, 0), utc(2026, 12, 15, 9, 0)},
      {"year end", "UTC", {0, 0}, utc(2026, 12, 31, 23, 0), utc(2027, 1, 1, 0, 0)},
      // 23:00 UTC is 08:00 of the next day in Tokyo (UTC+9).
      {"local date", "Asia/Tokyo", {9, 0}, utc(2026, 12, 14, 23, 0), utc(2026, 12, 15, 0, 0)},
      // New York skips 02:00-03:00 on 2027-03-14: the next date's 02:30 EDT.
      {"skipped today",
       "America/New_York",
       {2, 30},
       utc(2027, 3, 14, 5, 0),
       utc(2027, 3, 15, 6, 30)},
      {"skipped, computed later that day",
       "America/New_York",
       {2, 30},
       utc(2027, 3, 14, 16, 0),
       utc(2027, 3, 15, 6, 30)},
      // 01:30 occurs twice on 2027-11-07 (EDT, then EST): the earlier.
      {"twice: the first",
       "America/New_York",
       {1, 30},
       utc(2027, 11, 7, 4, 0),
       utc(2027, 11, 7, 5, 30)},
      // A day added to the instant drifts an hour across a change.
      {"86,400 s across spring",
       "America/New_York",
       {3, 0},
       utc(2027, 3, 13, 12, 0),
       utc(2027, 3, 14, 8, 0)},
  };
  for (const Case& c : cases) {
    // Set anew for each case, and before the call that reads it.
    ScopedEnv tz("TZ", c.tz);
    std::optional<std::uint64_t> next = compute_next_fire_ms(c.at, ms(c.now));
    ASSERT_TRUE(next) << c.what;
    // Compared as text, so a failure shows two readable times instead of two millisecond counts.
    EXPECT_EQ(rfc3339_utc_micros(from_unix_ms(static_cast<std::int64_t>(*next))),
              rfc3339_utc_micros(c.expected))
        << c.what;
  }
}

TEST(ComputeNextFireTest, IntervalsSaturateAndManualOrImpossibleTimesGiveNone) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(compute_next_fire_ms(IntervalSchedule{600}, 1'000), 601'000u);
  // One second more than fits: the multiplication by 1000 already overflows and saturates.
  EXPECT_EQ(compute_next_fire_ms(IntervalSchedule{kMax / 1000 + 1}, 0), kMax);
  // Here the product still fits, 615 below the maximum, so it is the addition of now that has to
  // saturate.
  EXPECT_EQ(compute_next_fire_ms(IntervalSchedule{kMax / 1000}, 1'800'000'000'000), kMax);
  EXPECT_EQ(compute_next_fire_ms(ManualSchedule{}, 1'000), std::nullopt);
  // No zone is set, because an impossible time is turned away before local time is read.
  EXPECT_EQ(compute_next_fire_ms(ClockSchedule{24, 0}, 1'000), std::nullopt);
  EXPECT_EQ(compute_next_fire_ms(ClockSchedule{0, 60}, 1'000), std::nullopt);
}

}  // namespace
}  // namespace korvend::loops
