#include "base/src/clock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace korvend {
namespace {

// Sets TZ for one test and restores it afterwards.
class ScopedTz {
 public:
  explicit ScopedTz(std::optional<std::string> value) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    if (value) {
      setenv("TZ", value->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A UTC instant from its calendar fields, computed independently of the code
// under test.
SystemTime utc(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s = 0) {
  // Days from civil (proleptic Gregorian), as in Howard Hinnant's algorithm.
  y -= mo <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = int64_t{era} * 146097 + doe - 719468;
  return from_unix_ms(((days * 24 + h) * 60 + mi) * 60000 + int64_t{s} * 1000);
}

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
  ScopedTz tz("No/Such_Zone");
  EXPECT_EQ(local_zone_name(), system_zone);
  EXPECT_EQ(local_date_time(t).date, system_local.date);
  EXPECT_EQ(local_date_time(t).hour, system_local.hour);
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

}  // namespace
}  // namespace korvend
