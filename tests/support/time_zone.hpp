// Time zones and instants for tests: the nightly jobs fire at start-up once
// local time is past their hour, unless they ran that day already, so a
// daemon test picks the local hour it runs in and makes a restart a new day
// when it needs the jobs again; in-process tests name instants by their UTC
// calendar fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace korvend::testing {

// A fixed-offset zone of the tz database ("Etc/GMT-5" is five hours ahead
// of UTC) in which the local time is now `hour` o'clock and some minutes.
inline std::string zone_with_local_hour(int hour) {
  auto since_midnight = std::chrono::system_clock::now().time_since_epoch() % std::chrono::days(1);
  int utc_hour =
      static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(since_midnight).count());
  int ahead = ((hour - utc_hour) % 24 + 24) % 24;  // 0..23 hours ahead of UTC
  if (ahead > 14) ahead -= 24;                     // the zones span UTC-12 to UTC+14
  if (ahead == 0) return "Etc/GMT";
  // The zone names count the other way round.
  return ahead > 0 ? "Etc/GMT-" + std::to_string(ahead) : "Etc/GMT+" + std::to_string(-ahead);
}

// Forgets the days on which the nightly jobs last ran (kept in the data
// directory): the next start runs those past their time again, as on a new
// day.
inline void forget_nightly_runs(const std::filesystem::path& data_dir) {
  std::error_code ignored;
  std::filesystem::remove(data_dir / "nightly_jobs.json", ignored);
}

// A UTC instant from its calendar fields, computed independently of the code
// under test.
inline std::chrono::system_clock::time_point utc(int y, unsigned mo, unsigned d, unsigned h,
                                                 unsigned mi, unsigned s = 0) {
  // Days from civil (proleptic Gregorian), as in Howard Hinnant's algorithm.
  y -= mo <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = std::int64_t{era} * 146097 + doe - 719468;
  return std::chrono::system_clock::time_point{
      std::chrono::milliseconds{((days * 24 + h) * 60 + mi) * 60000 + std::int64_t{s} * 1000}};
}

}  // namespace korvend::testing
