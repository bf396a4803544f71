// The korvend daemon as the workout and the crash-point table (tests/e2e)
// run it: the daemon's own start-up and serving, with the suite's write
// faults in front of the store's writes (SQLite's unix VFS) and of the
// daemon's own file writes (journals and whole files). Both start dormant.
// While the process runs, a thread watches the file
// KORVEND_WORKOUT_FAULT_FILE names; a line written there, "sqlite <after>
// <count>" or "file <after> <count>", lets the next `after` writes of that
// kind through and fails `count` of them (0: every one); "slow
// <microseconds> 0" makes each store write take that much longer, as on a
// slow disk (0: its own time again). Either way the file is then removed,
// which tells the workout the fault is armed. A line already there when the
// process starts is armed before start-up, so that a fault can meet the
// writes start-up makes.
//
// KORVEND_CRASH_POINT ("<name>" or "<name>@<passing>") arms one of the
// daemon's crash points (base/src/crash_point.hpp) before start-up: the
// process ends with kCrashPointExitCode when it passes there, as a power cut
// would end it between two durable writes. A value that does not read so
// ends the process at once with status 2.
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/src/crash_point.hpp"
#include "base/src/heap.hpp"
#include "daemon/src/startup.hpp"
#include "tests/support/write_fault.hpp"

namespace {

using korvend::testing::FileWriteFault;
using korvend::testing::SqliteWriteFault;
using korvend::testing::WriteFault;
using korvend::testing::WriteFaultOptions;

// A fault that fails nothing until it is armed.
WriteFaultOptions dormant() {
  WriteFaultOptions options;
  options.pass = UINT64_MAX;
  return options;
}

// Arms the fault the file names and removes the file; false when there is
// no complete line in it (yet).
bool arm_from_file(const std::filesystem::path& path, WriteFault& sqlite, WriteFault& file) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return false;
  std::ifstream in(path);
  std::string kind;
  std::uint64_t after = 0;
  std::uint64_t count = 0;
  if (!(in >> kind >> after >> count)) return false;  // still being written
  if (kind == "slow") {
    sqlite.slow_down(std::chrono::microseconds(after));
  } else {
    (kind == "sqlite" ? sqlite : file).fail_next(after, count);
  }
  in.close();
  std::filesystem::remove(path, ec);
  return true;
}

void watch_fault_file(std::filesystem::path path, WriteFault& sqlite, WriteFault& file) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    arm_from_file(path, sqlite, file);
  }
}

}  // namespace

int main() {
  ::umask(077);
  std::signal(SIGPIPE, SIG_IGN);
  korvend::keep_large_blocks_mapped();
  if (const char* point = std::getenv("KORVEND_CRASH_POINT")) {
    if (!korvend::arm_crash_point_from_text(point)) {
      std::fprintf(stderr, "KORVEND_CRASH_POINT does not name a crash point: %s\n", point);
      return 2;
    }
  }
  // Before the runtime's threads exist, as the system-call swaps require.
  static SqliteWriteFault sqlite_fault(dormant());
  static FileWriteFault file_fault(dormant());
  if (const char* path = std::getenv("KORVEND_WORKOUT_FAULT_FILE")) {
    // A fault written before the start meets start-up's own writes.
    arm_from_file(path, sqlite_fault, file_fault);
    std::thread(watch_fault_file, std::filesystem::path(path), std::ref(sqlite_fault),
                std::ref(file_fault))
        .detach();
  }
  // Ends without running the static faults' destructors while the watcher
  // thread may still use them.
  std::_Exit(korvend::daemon::run_daemon_process());
}
