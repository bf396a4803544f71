/*
 * Puts its own `fsync` and `fdatasync` in front of the C library's and lists the thread and path
 * of each call made while a recorder is active. The list and the flag live in one process-wide
 * `Recorded`; the recorder object holds no data and merely switches recording on and off and
 * counts matches.
 */
#include "tests/support/sync_recorder.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fd_path.hpp"

namespace korvend::testing {
namespace {

struct Sync {
  std::thread::id thread;
  std::string path;
};

struct Recorded {
  std::atomic<bool> active{false};
  std::mutex mu;
  std::vector<Sync> syncs;  // guarded by mu
};

// Built on first use, so a sync made during another file's static initialisation finds it ready.
Recorded& recorded() {
  static Recorded r;
  return r;
}

void note(int fd) {
  Recorded& r = recorded();
  // Tested before the path lookup and the lock, so syncs cost little more while nothing records.
  if (!r.active.load()) return;
  Sync sync{std::this_thread::get_id(), fd_path(fd)};
  std::lock_guard lock(r.mu);
  r.syncs.push_back(std::move(sync));
}

using SyncCall = int (*)(int);

// RTLD_NEXT searches after the object holding this code; an ordinary lookup could return the
// function defined here, which would then call itself.
SyncCall next_call(const char* name) {
  auto call = reinterpret_cast<SyncCall>(::dlsym(RTLD_NEXT, name));
  if (call == nullptr) {
    std::fprintf(stderr, "SyncRecorder: no %s after the test program's own\n", name);
    std::abort();
  }
  return call;
}

std::size_t count_where(std::string_view path_part, const std::thread::id* thread) {
  Recorded& r = recorded();
  std::lock_guard lock(r.mu);
  std::size_t n = 0;
  for (const Sync& sync : r.syncs) {
    // An empty `path_part` matches every path, and a null `thread` accepts every thread.
    if (sync.path.find(path_part) != std::string::npos &&
        (thread == nullptr || sync.thread == *thread)) {
      ++n;
    }
  }
  return n;
}

}  // namespace

SyncRecorder::SyncRecorder() {
  Recorded& r = recorded();
  if (r.active.load()) {
    std::fputs("SyncRecorder: only one may live at a time\n", stderr);
    std::abort();
  }
  {
    std::lock_guard lock(r.mu);
    r.syncs.clear();
  }
  // Set after the clearing, so entries of an earlier recorder are not counted.
  r.active = true;
}

SyncRecorder::~SyncRecorder() { recorded().active = false; }

std::size_t SyncRecorder::count(std::string_view path_part) const {
  return count_where(path_part, nullptr);
}

std::size_t SyncRecorder::count_on(std::thread::id thread, std::string_view path_part) const {
  return count_where(path_part, &thread);
}

}  // namespace korvend::testing

// The program's own sync calls: noted, then passed to the C library's.
extern "C" int fsync(int fd) {
  static const korvend::testing::SyncCall next = korvend::testing::next_call("fsync");
  korvend::testing::note(fd);
  return next(fd);
}

extern "C" int fdatasync(int fd) {
  static const korvend::testing::SyncCall next = korvend::testing::next_call("fdatasync");
  korvend::testing::note(fd);
  return next(fd);
}
