/*
 * Converts between instants, Unix milliseconds, UTC text and local calendar fields. Work that
 * depends on the zone begins with local_zone(), whose null result stands for UTC and takes its own
 * branch, as there is then no zone object to ask. An instant has exactly one local reading, but a
 * local reading may match no instant or two, so local_time_instants and next_local_time must
 * handle gaps and repeats.
 */
#include "base/src/clock.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace korvend {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The zone for local time, or nullptr for UTC. date's current_zone() only
// reads /etc/localtime, so TZ is consulted here first.
const date::time_zone* local_zone() {
  if (const char* tz = std::getenv("TZ")) {
    std::string_view name(tz);
    // POSIX: an empty TZ means UTC.
    if (name.empty()) return nullptr;
    // The colon goes first, so that a path behind it is also cut down to a zone name. A name left
    // empty here fails the lookup and falls through.
    if (name.front() == ':') name.remove_prefix(1);
    constexpr std::string_view kZoneInfo = "/usr/share/zoneinfo/";
    if (name.starts_with(kZoneInfo)) name.remove_prefix(kZoneInfo.size());
    try {
      return date::locate_zone(name);
    } catch (...) {
      // Unknown name or a POSIX rule string: fall through to the system zone.
    }
  }
  try {
    return date::current_zone();
  } catch (...) {
    // A failed lookup ends as UTC, so callers need not handle an exception from here.
    return nullptr;
  }
}

date::local_time<SystemTime::duration> to_local(const date::time_zone* zone, SystemTime t) {
  if (zone == nullptr) return date::local_time<SystemTime::duration>{t.time_since_epoch()};
  return zone->to_local(t);
}

date::year_month_day civil_date(LocalDate d) {
  return {date::year{d.year}, date::month{d.month}, date::day{d.day}};
}

}  // namespace

int64_t now_ms() { return to_unix_ms(std::chrono::system_clock::now()); }

// Rounds towards the past: one microsecond before 1970 gives -1, where truncation would give 0.
int64_t to_unix_ms(SystemTime t) { return floor<milliseconds>(t.time_since_epoch()).count(); }

SystemTime from_unix_ms(int64_t ms) {
  // The clock counts nanoseconds in 64 bits (about 292 years either side of
  // 1970); a stored time past that is clamped instead of wrapping around.
  constexpr int64_t kLatest =
      std::chrono::duration_cast<milliseconds>(SystemTime::duration::max()).count();
  // duration_cast truncates towards zero, so both bounds lie just inside the clock's range and
  // converting them back to its finer unit cannot overflow.
  constexpr int64_t kEarliest =
      std::chrono::duration_cast<milliseconds>(SystemTime::duration::min()).count();
  return SystemTime{milliseconds{std::clamp(ms, kEarliest, kLatest)}};
}

std::string rfc3339_utc_micros(SystemTime t) {
  const auto us = floor<microseconds>(t);
  // Flooring keeps the time of day non-negative before 1970: -1 µs falls on day -1, leaving
  // 23:59:59.999999.
  const auto day = floor<days>(us);
  const date::year_month_day ymd{date::sys_days{day.time_since_epoch()}};
  const date::hh_mm_ss<microseconds> tod{us - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count(),
                     tod.subseconds().count());
}

LocalDateTime local_date_time(SystemTime t) {
  // The zone offset is applied before the split into days, so the date is the local one: 23:30 UTC
  // on the 14th is 08:30 on the 15th in Tokyo.
  const auto local = floor<seconds>(to_local(local_zone(), t));
  const auto day = floor<days>(local);
  const date::year_month_day ymd{date::local_days{day.time_since_epoch()}};
  const date::hh_mm_ss<seconds> tod{local - day};
  LocalDateTime out;
  out.date = {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
              static_cast<unsigned>(ymd.day())};
  out.hour = static_cast<unsigned>(tod.hours().count());
  out.minute = static_cast<unsigned>(tod.minutes().count());
  out.second = static_cast<unsigned>(tod.seconds().count());
  return out;
}

LocalDate add_days(LocalDate from, int days_after) {
  // Adding on the serial day count lets month ends and leap days carry by themselves.
  const date::year_month_day ymd{date::sys_days{civil_date(from)} + days{days_after}};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day())};
}

std::vector<SystemTime> local_time_instants(LocalDate on, unsigned hour, unsigned minute,
                                            unsigned second) {
  const date::year_month_day ymd = civil_date(on);
  // Must precede the day conversion, which would turn 30 February 2026 into 2 March.
  if (hour > 23 || minute > 59 || second > 59 || !ymd.ok()) return {};
  const date::local_seconds wanted =
      date::local_days{ymd} + hours{hour} + minutes{minute} + seconds{second};
  const date::time_zone* zone = local_zone();
  if (zone == nullptr) return {SystemTime{wanted.time_since_epoch()}};
  const date::local_info info = zone->get_info(wanted);
  // UTC is local time minus offset. For a repeated 01:30 in New York, first (-4 h) gives 05:30 UTC
  // and second (-5 h) 06:30, hence earlier first.
  const SystemTime first{wanted.time_since_epoch() - info.first.offset};
  switch (info.result) {
    case date::local_info::unique:
      return {first};
    case date::local_info::ambiguous:
      return {first, SystemTime{wanted.time_since_epoch() - info.second.offset}};
    default:
      return {};
  }
}

std::string local_zone_name() {
  const date::time_zone* zone = local_zone();
  return zone == nullptr ? "UTC" : std::string(zone->name());
}

Result<SystemTime> next_local_time(SystemTime after, unsigned hour, unsigned minute) {
  if (hour > 23 || minute > 59) {
    return failf("local time {}:{:02} is out of range", hour, minute);
  }
  const date::time_zone* zone = local_zone();
  // Starts on the local day of `after`, so the first candidate may already be past; the strict
  // comparisons below skip it.
  const auto first_day = floor<days>(to_local(zone, after));
  // Three days cover a clock change and a calendar day skipped by a zone.
  for (int k = 0; k < 3; ++k) {
    const date::local_time<minutes> wanted = first_day + days{k} + hours{hour} + minutes{minute};
    if (zone == nullptr) {
      const SystemTime t{wanted.time_since_epoch()};
      if (t > after) return t;
      continue;
    }
    try {
      // Both choices agree except for a repeated time. With `after` at the first 01:30, earliest
      // equals it and is rejected, and latest returns the second. In a gap both give the instant
      // of the change.
      for (date::choose choice : {date::choose::earliest, date::choose::latest}) {
        const SystemTime t = zone->to_sys(wanted, choice);
        if (t > after) return t;
      }
    } catch (const std::exception& e) {
      return failf("local time conversion failed: {}", e.what());
    }
  }
  return failf("no local time {}:{:02} within three days", hour, minute);
}

}  // namespace korvend
