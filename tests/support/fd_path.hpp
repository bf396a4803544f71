// The path of a process's own open file, for the test doubles that act on
// writes or syncs of some files only (write_fault.hpp, sync_recorder.hpp).
// Header-only: the sync recorder's object is linked on its own.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace korvend::testing {

// What /proc/self/fd says `fd` names; empty when it cannot be read.
inline std::string fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace korvend::testing
