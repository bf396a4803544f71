// What test processes tell the check that every answer docs/openapi.json
// documents is produced by some test (tests/api_coverage/check.py): which
// test ran, which documented answers and which event kinds it received.
//
// Each fact is one tab-separated line, appended to a file of the process's
// own (`<pid>.records`) in the folder that KORVEND_API_RECORDS_DIR names;
// ctest sets the variable for every test and empties the folder before a
// run. Without it (a test program run by hand) nothing is written. A line is
// written once per process. Thread-safe; header-only, so the programs that
// only record that a test ran need nothing else of the test support.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace korvend::testing {

inline void append_api_record(const std::string& line) {
  const char* dir = std::getenv("KORVEND_API_RECORDS_DIR");
  if (dir == nullptr || *dir == '\0') return;
  static std::mutex mu;
  static std::set<std::string> written;
  std::lock_guard lock(mu);
  if (!written.insert(line).second) return;
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  const std::string path = std::string(dir) + "/" + std::to_string(::getpid()) + ".records";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;  // the check then reports the answer as not seen
  // One write per line: a line never mixes with another process's.
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace korvend::testing
