// Named crash points: places between two durable writes (a store commit, a
// journal line, a file, settings.json) where a test can end the process as
// a power cut or `kill -9` would, to check what a restart finds.
//
// The daemon's code marks each such place with crash_point("name"). A test
// program arms one point (arm_crash_point) before it serves; when the point
// is passed for the armed time the process ends at once with
// _exit(kCrashPointExitCode): no destructor, no flush, no further write.
// Unarmed, which is always the case in the daemon that `make run` starts, a
// point costs one relaxed atomic load.
//
// Thread-safety: crash_point may be called from any thread; arm_crash_point
// is called once, before the threads that pass points start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvend {

// The exit status of a process ended at a crash point.
inline constexpr int kCrashPointExitCode = 86;

// Ends the process when `name` is the armed point and this is its armed
// passing.
void crash_point(std::string_view name);

// Arms `name`: its `passing`-th passing (1 is the first) ends the process.
void arm_crash_point(std::string name, std::uint64_t passing = 1);

// Arms the point a text names: "<name>" or "<name>@<passing>". False, and
// nothing armed, when the text does not read so.
bool arm_crash_point_from_text(std::string_view text);

}  // namespace korvend
