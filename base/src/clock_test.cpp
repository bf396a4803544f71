#include "base/src/clock.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scoped_env.hpp"
#include "tests/support/time_zone.hpp"

namespace korvend {
namespace {

using testing::utc;

// Sets TZ for one test and restores it afterwards.
class ScopedTz : public testing::ScopedEnv {
 public:
  explicit ScopedTz(const std::optional<std::string>& value) : ScopedEnv("TZ", value) {}
};

TEST(ClockTest, Rfc3339AlwaysSixFractionalDigits) {
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  EXPECT_EQ(rfc3339_utc_micros(SystemTime{}), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(rfc3339_utc_micros(utc(2026, 12, 14, 7, 53, 27) + microseconds{414747}),
            "2026-12-14T07:53:27.414747Z");
  // Nanoseconds are cut, not rounded up into the next microsecond.
  EXPECT_EQ(rfc3339_utc_micros(utc(2026, 12, 31, 23, 59, 59) + nanoseconds{999999999}),
            "2026-12-31T23:59:59.999999Z");
  // Before the epoch the fraction still counts forward within the second.
  EXPECT_EQ(rfc3339_utc_micros(SystemTime{} - microseconds{1}), "1969-12-31T23:59:59.999999Z");
}

TEST(ClockTest, UnixMilliseconds) {
  EXPECT_EQ(to_unix_ms(from_unix_ms(1765698807414)), 1765698807414);
  EXPECT_EQ(to_unix_ms(SystemTime{} - std::chrono::microseconds{1}), -1);
  // Times the clock cannot hold (it counts nanoseconds: up to 2262) are
  // clamped, never wrapped to the other end.
  const SystemTime year_2200 = from_unix_ms(7258118400000);
  EXPECT_EQ(to_unix_ms(year_2200), 7258118400000);
  for (int64_t far : {INT64_MAX, int64_t{253402300799000}, int64_t{9300000000000}}) {
    EXPECT_GT(from_unix_ms(far), year_2200) << far;
    EXPECT_GE(from_unix_ms(far), SystemTime::max() - std::chrono::milliseconds{1}) << far;
  }
  EXPECT_LT(from_unix_ms(INT64_MIN), SystemTime{});
  EXPECT_LE(from_unix_ms(INT64_MIN), SystemTime::min() + std::chrono::milliseconds{1});
  const int64_t before = now_ms();
  EXPECT_GT(before, 1700000000000);
}

TEST(ClockTest, LocalDateHonoursTz) {
  const SystemTime t = utc(2026, 12, 14, 23, 30);
  struct Case {
    std::optional<std::string> tz;
    LocalDate date;
    unsigned hour, minute;
    std::string zone;
  };
  const Case cases[] = {
      {"UTC", {2026, 12, 14}, 23, 30, "UTC"},
      {"Asia/Tokyo", {2026, 12, 15}, 8, 30, "Asia/Tokyo"},
      {":Asia/Tokyo", {2026, 12, 15}, 8, 30, "Asia/Tokyo"},
      {"/usr/share/zoneinfo/America/Los_Angeles", {2026, 12, 14}, 15, 30, "America/Los_Angeles"},
      {"Asia/Kolkata", {2026, 12, 15}, 5, 0, "Asia/Kolkata"},
      // POSIX: an empty TZ is UTC.
      {"", {2026, 12, 14}, 23, 30, "UTC"},
  };
  for (const Case& c : cases) {
    ScopedTz tz(c.tz);
    const LocalDateTime l = local_date_time(t);
    EXPECT_EQ(l.date, c.date) << *c.tz;
    EXPECT_EQ(l.hour, c.hour) << *c.tz;
    EXPECT_EQ(l.minute, c.minute) << *c.tz;
    EXPECT_EQ(local_zone_name(), c.zone);
  }
}

TEST(ClockTest, UnknownTzFallsBackToSystemZone) {
  const SystemTime t = utc(2026, 7, 1, 12, 0);
  LocalDateTime system_local;
  std::string system_zone;
  {
    ScopedTz tz(std::nullopt);
    system_local = local_date_time(t);
    system_zone = local_zone_name();
  }
  // An unknown name, and a POSIX rule string (docs/configuration.md says
  // both are ignored).
  for (const char* value : {"No/Such_Zone", "CET-1CEST,M3.5.0,M10.5.0/3", "JST-9"}) {
    ScopedTz tz(value);
    EXPECT_EQ(local_zone_name(), system_zone) << value;
    EXPECT_EQ(local_date_time(t).date, system_local.date) << value;
    EXPECT_EQ(local_date_time(t).hour, system_local.hour) << value;
  }
}

TEST(ClockTest, NextLocalTime) {
  struct Case {
    std::string tz;
    SystemTime after;
    unsigned hour, minute;
    SystemTime expected;
  };
  const Case cases[] = {
      // Later the same day; exactly at the time means the next day.
      {"UTC", utc(2026, 12, 14, 1, 0), 3, 7, utc(2026, 12, 14, 3, 7)},
      {"UTC", utc(2026, 12, 14, 3, 7), 3, 7, utc(2026, 12, 15, 3, 7)},
      {"UTC", utc(2026, 12, 31, 23, 59), 0, 0, utc(2027, 1, 1, 0, 0)},
      // Tokyo is UTC+9: 03:07 local is 18:07 UTC of the day before.
      {"Asia/Tokyo", utc(2026, 12, 14, 19, 0), 3, 7, utc(2026, 12, 15, 18, 7)},
      // New York springs forward on 2026-03-08 (02:00 EST -> 03:00 EDT).
      {"America/New_York", utc(2026, 3, 7, 12, 0), 3, 7, utc(2026, 3, 8, 7, 7)},
      // 02:30 does not exist that day: the instant of the change instead.
      {"America/New_York", utc(2026, 3, 8, 5, 0), 2, 30, utc(2026, 3, 8, 7, 0)},
      // It falls back on 2026-11-01 (02:00 EDT -> 01:00 EST): 01:30 happens twice.
      {"America/New_York", utc(2026, 11, 1, 4, 0), 1, 30, utc(2026, 11, 1, 5, 30)},
      {"America/New_York", utc(2026, 11, 1, 5, 30), 1, 30, utc(2026, 11, 1, 6, 30)},
      {"America/New_York", utc(2026, 11, 1, 6, 30), 1, 30, utc(2026, 11, 2, 6, 30)},
  };
  for (const Case& c : cases) {
    ScopedTz tz(c.tz);
    auto next = next_local_time(c.after, c.hour, c.minute);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(rfc3339_utc_micros(*next), rfc3339_utc_micros(c.expected))
        << c.tz << " after " << rfc3339_utc_micros(c.after);
  }
}

TEST(ClockTest, NextLocalTimeRefusesImpossibleTimes) {
  EXPECT_FALSE(next_local_time(SystemTime{}, 24, 0));
  EXPECT_FALSE(next_local_time(SystemTime{}, 0, 60));
  EXPECT_TRUE(next_local_time(SystemTime{}, 23, 59));
}

TEST(ClockTest, LocalTimeInstants) {
  struct Case {
    std::string tz;
    LocalDate date;
    unsigned hour, minute;
    std::vector<SystemTime> expected;
  };
  const Case cases[] = {
      {"UTC", {2026, 12, 14}, 9, 0, {utc(2026, 12, 14, 9, 0)}},
      {"Asia/Tokyo", {2026, 12, 15}, 3, 7, {utc(2026, 12, 14, 18, 7)}},
      // New York springs forward on 2027-03-14: 02:30 is skipped.
      {"America/New_York", {2027, 3, 14}, 2, 30, {}},
      {"America/New_York", {2027, 3, 14}, 3, 0, {utc(2027, 3, 14, 7, 0)}},
      // It falls back on 2027-11-07: 01:30 happens as EDT, then as EST.
      {"America/New_York",
       {2027, 11, 7},
       1,
       30,
       {utc(2027, 11, 7, 5, 30), utc(2027, 11, 7, 6, 30)}},
      {"America/New_York", {2027, 11, 7}, 2, 0, {utc(2027, 11, 7, 7, 0)}},
      // Fields that make no time or date.
      {"UTC", {2026, 12, 14}, 24, 0, {}},
      {"UTC", {2026, 12, 14}, 0, 60, {}},
      {"UTC", {2026, 2, 30}, 0, 0, {}},
  };
  for (const Case& c : cases) {
    ScopedTz tz(c.tz);
    std::vector<SystemTime> got = local_time_instants(c.date, c.hour, c.minute);
    ASSERT_EQ(got.size(), c.expected.size()) << c.tz << " " << c.hour << ":" << c.minute;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(rfc3339_utc_micros(got[i]), rfc3339_utc_micros(c.expected[i])) << c.tz;
    }
  }
}

TEST(ClockTest, AddDaysCrossesMonthsYearsAndLeapDays) {
  EXPECT_EQ(add_days({2026, 12, 31}, 1), (LocalDate{2027, 1, 1}));
  EXPECT_EQ(add_days({2028, 2, 28}, 1), (LocalDate{2028, 2, 29}));
  EXPECT_EQ(add_days({2027, 3, 1}, -1), (LocalDate{2027, 2, 28}));
}

}  // namespace
}  // namespace korvend
