// The line a benchmark prints for each measured figure that has a goal:
//
//   goal: <figure> at most <limit><unit> [<reference>]: <value><unit> (met)
//   goal: <figure> at least <limit><unit> [<reference>] (inferred): <value><unit> (NOT met)
//
// for instance "goal: lexical search_memory p50, 1000 memories, at most 1.5x
// SQLite FTS5's: 0.76x (met)". Every benchmark prints this one form
// (scripts/bench-http and the token comparison print it from their own
// languages), and scripts/run-bench gathers the lines of a whole run into
// its summary. "(inferred)" marks a goal that no one set: the one that the
// benchmark's reference and the goals of its neighbours imply.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace korvend::bench {

struct GoalText {
  const char* unit = "";       // after the limit and the value: "x", " MB", " ms"
  const char* reference = "";  // after the limit: "SQLite FTS5's"
  int decimals = 2;            // of the value
  bool inferred = false;
};

namespace goal_detail {

inline bool print(const std::string& figure, const char* bound, double limit, double value,
                  bool met, const GoalText& text) {
  // A whole limit in full (1250000, not 1.25e+06), another as written (1.5).
  char limit_text[32];
  if (limit == std::floor(limit) && std::fabs(limit) < 1e15) {
    std::snprintf(limit_text, sizeof limit_text, "%.0f", limit);
  } else {
    std::snprintf(limit_text, sizeof limit_text, "%g", limit);
  }
  std::printf("goal: %s %s %s%s%s%s%s: %.*f%s (%s)\n", figure.c_str(), bound, limit_text, text.unit,
              *text.reference != '\0' ? " " : "", text.reference,
              text.inferred ? " (inferred)" : "", text.decimals, value, text.unit,
              met ? "met" : "NOT met");
  std::fflush(stdout);
  return met;
}

}  // namespace goal_detail

// Prints the goal line of `figure`, met when `value` is at most `limit`
// (never when it is not a number); returns whether it was met.
inline bool goal_at_most(const std::string& figure, double value, double limit,
                         const GoalText& text = {}) {
  return goal_detail::print(figure, "at most", limit, value, value <= limit, text);
}

// As goal_at_most, met when `value` is at least `limit`.
inline bool goal_at_least(const std::string& figure, double value, double limit,
                          const GoalText& text = {}) {
  return goal_detail::print(figure, "at least", limit, value, value >= limit, text);
}

}  // namespace korvend::bench
