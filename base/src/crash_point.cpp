#include "base/src/crash_point.hpp"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <string>

namespace korvend {

namespace {

struct ArmedPoint {
  std::string name;
  std::uint64_t passing = 1;
  std::atomic<std::uint64_t> passed{0};
};

// Set once, before the points are passed, and never freed: a process that
// arms a point ends at it or runs until it ends.
std::atomic<ArmedPoint*> armed{nullptr};

}  // namespace

void crash_point(std::string_view name) {
  ArmedPoint* point = armed.load(std::memory_order_acquire);
  if (point == nullptr || point->name != name) return;
  if (point->passed.fetch_add(1, std::memory_order_acq_rel) + 1 != point->passing) return;
  // One line for the test's log, written with no buffering in between.
  std::string line = "korvend crash point reached: " + point->name + "\n";
  (void)::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(kCrashPointExitCode);
}

void arm_crash_point(std::string name, std::uint64_t passing) {
  auto* point = new ArmedPoint;
  point->name = std::move(name);
  point->passing = passing == 0 ? 1 : passing;
  armed.store(point, std::memory_order_release);
}

bool arm_crash_point_from_text(std::string_view text) {
  std::uint64_t passing = 1;
  std::string_view name = text;
  if (std::size_t at = text.rfind('@'); at != std::string_view::npos) {
    name = text.substr(0, at);
    std::string_view count = text.substr(at + 1);
    auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), passing);
    if (ec != std::errc() || end != count.data() + count.size() || passing == 0) return false;
  }
  if (name.empty()) return false;
  arm_crash_point(std::string(name), passing);
  return true;
}

}  // namespace korvend
