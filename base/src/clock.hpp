// Wall-clock time: Unix milliseconds, RFC 3339 text and local calendar time.
//
// All functions are thread-safe. The local time zone is looked up on every
// call: the TZ environment variable first (when set and naming a zone of the
// system's tz database), then the system's configured zone, else UTC.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "base/src/error.hpp"

namespace korvend {

using SystemTime = std::chrono::system_clock::time_point;

// Milliseconds since the Unix epoch, now.
int64_t now_ms();
int64_t to_unix_ms(SystemTime t);
// Times beyond what SystemTime holds (some 292 years from 1970) are clamped
// to its first or last representable millisecond.
SystemTime from_unix_ms(int64_t ms);

// "2026-12-14T07:53:27.414747Z": UTC, exactly six fractional digits, suffix Z.
std::string rfc3339_utc_micros(SystemTime t);

struct LocalDate {
  int year = 0;
  unsigned month = 0;  // 1..12
  unsigned day = 0;    // 1..31
  friend auto operator<=>(const LocalDate&, const LocalDate&) = default;
};

struct LocalDateTime {
  LocalDate date;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};

// The local calendar date and time of day of `t`.
LocalDateTime local_date_time(SystemTime t);

// The calendar date `days` days after `date` (before it when negative).
// `date` must be a valid date.
LocalDate add_days(LocalDate date, int days);

// The instants at which the local clock reads hour:minute:second on `date`:
// none when a clock change skips that local time, two (earlier first) when
// it occurs twice, else one. None as well when a field is out of range
// (hour > 23, minute > 59, second > 59, or no such date).
std::vector<SystemTime> local_time_instants(LocalDate date, unsigned hour, unsigned minute,
                                            unsigned second = 0);

// The name of the zone local time is computed in ("UTC" when none is known).
std::string local_zone_name();

// The first instant strictly after `after` at which the local clock reads
// hour:minute:00. When that local time is skipped by a clock change, the
// instant of the change is used; when it occurs twice, each occurrence counts.
// Fails when hour > 23 or minute > 59.
Result<SystemTime> next_local_time(SystemTime after, unsigned hour, unsigned minute);

}  // namespace korvend
