// Records the syncs of files (fsync, fdatasync) and the thread that made
// each, for tests of which threads wait for the disk.
//
// SQLite's unix VFS calls fdatasync by name: its table of replaceable
// system calls (see write_fault.hpp) has no sync. So this file defines
// fsync and fdatasync for the whole test program, ahead of the C library's;
// they note the call while a SyncRecorder lives, then make the C library's
// call. At most one SyncRecorder may live at a time; it records calls on
// every thread of the process.
#pragma once

#include <cstddef>
#include <string_view>
#include <thread>

namespace korvend::testing {

class SyncRecorder {
 public:
  SyncRecorder();
  ~SyncRecorder();
  SyncRecorder(const SyncRecorder&) = delete;
  SyncRecorder& operator=(const SyncRecorder&) = delete;

  // Syncs recorded so far of files whose path contains `path_part`; made on
  // `thread` for count_on.
  std::size_t count(std::string_view path_part) const;
  std::size_t count_on(std::thread::id thread, std::string_view path_part) const;
};

}  // namespace korvend::testing
