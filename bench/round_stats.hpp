// Timings of benchmark rounds: the median of a set of figures, and rounds
// per second and the median and 99th-percentile time of one round, printed
// as one line per side.
#pragma once

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

namespace korvend::bench {

// The value at fraction `p` (0 to 1) of the sorted `values`; 0 for none.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(values.size() * p))];
}

// `values` must not be empty.
inline double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

struct RoundStats {
  double per_second = 0;
  double median_us = 0;
  double p99_us = 0;
};

// `rounds_us` must not be empty; `total_s` is the time all rounds took.
inline RoundStats summarize_rounds(std::vector<double> rounds_us, double total_s) {
  std::sort(rounds_us.begin(), rounds_us.end());
  RoundStats s;
  s.per_second = static_cast<double>(rounds_us.size()) / total_s;
  s.median_us = rounds_us[rounds_us.size() / 2];
  s.p99_us = rounds_us[std::min(rounds_us.size() - 1, rounds_us.size() * 99 / 100)];
  return s;
}

inline void print_rounds(const char* label, const RoundStats& s) {
  std::printf("%-34s %9.1f rounds/s   median %9.1f us   p99 %9.1f us\n", label, s.per_second,
              s.median_us, s.p99_us);
}

}  // namespace korvend::bench
