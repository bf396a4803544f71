// Time zones for daemon tests: the nightly jobs fire at start-up once local
// time is past their hour, so a test picks the local hour it runs in.
#pragma once

#include <chrono>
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

}  // namespace korvend::testing
